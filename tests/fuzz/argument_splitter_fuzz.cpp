// The argument splitter of process records: any list of arguments quoted by the C runtime's rules
// and joined with white space splits back into the same list, and a quoted program part before it
// is passed over whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "process/command_line.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Fuzz::Printable;
using Bridge::Fuzz::Require;
using Arguments = std::vector<std::u16string>;

// Quotes one argument so that the C runtime reads it back as it is: plain when it holds no white
// space or quotation mark and is not empty; otherwise in quotation marks, each mark escaped with a
// backslash and the backslashes before a mark, or before the closing one, doubled.
std::u16string Quote(const std::u16string& argument) {
    if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string::npos) return argument;
    std::u16string quoted = u"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == u'\\') ++i, ++backslashes;
        if (i == argument.size()) {
            quoted.append(backslashes * 2, u'\\');
            break;
        }
        if (argument[i] == u'"') {
            quoted.append(backslashes * 2 + 1, u'\\');
        } else {
            quoted.append(backslashes, u'\\');
        }
        quoted.push_back(argument[i]);
    }
    quoted.push_back(u'"');
    return quoted;
}

std::string Show(const Arguments& arguments) {
    std::string out = "[";
    for (const auto& argument : arguments) out += "<" + Printable(argument) + ">";
    return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    static constexpr char16_t alphabet[] = {u' ',  u'\t', u'"',   u'\\',  u'a',   u'b',
                                            u'\n', u'\v', 0x00E9, 0x3000, 0xD83D, u'/'};
    Arguments arguments;
    std::u16string text;
    const auto count = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < count; ++i) {
        std::u16string argument;
        const auto length = provider.ConsumeIntegralInRange<std::size_t>(0, 12);
        for (std::size_t j = 0; j < length; ++j) {
            argument.push_back(alphabet[provider.ConsumeIntegralInRange<std::size_t>(0, std::size(alphabet) - 1)]);
        }
        // Arguments are separated by one or more spaces and tabs.
        if (i > 0) {
            const auto gap = provider.ConsumeIntegralInRange(1, 3);
            for (int k = 0; k < gap; ++k) text.push_back(provider.ConsumeBool() ? u' ' : u'\t');
        }
        text += Quote(argument);
        arguments.push_back(std::move(argument));
    }
    const Arguments expected = arguments.empty() ? Arguments{u""} : arguments;
    const Arguments split = Bridge::Process::SplitArguments(text);
    Require(split == expected, "quoted arguments split back into the list",
            Show(arguments) + " quoted as <" + Printable(text) + "> split as " + Show(split));
    // A program part in quotation marks, with spaces in it, is passed over whole.
    const std::u16string commandLine = u"\"C:\\Program Files\\app.exe\" " + text;
    Require(Bridge::Process::ArgumentText(commandLine) == text, "the program part is passed over whole",
            Printable(commandLine));
    return 0;
}
