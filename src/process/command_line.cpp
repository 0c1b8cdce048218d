#include "process/command_line.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

namespace {

// The C runtime separates arguments at spaces and tabs only.
constexpr bool IsSeparator(char16_t c) noexcept { return c == u' ' || c == u'\t'; }

}  // namespace

std::u16string_view ArgumentText(std::u16string_view commandLine) noexcept {
    // The program part: quotation marks group (and backslashes mean nothing), a space or tab
    // outside them ends it.
    std::size_t end = 0;
    bool quoted = false;
    for (; end < commandLine.size(); ++end) {
        if (commandLine[end] == u'"') {
            quoted = !quoted;
        } else if (!quoted && IsSeparator(commandLine[end])) {
            break;
        }
    }
    while (end < commandLine.size() && IsSeparator(commandLine[end])) ++end;
    return commandLine.substr(end);
}

std::vector<std::u16string> SplitArguments(std::u16string_view text) {
    std::vector<std::u16string> arguments;
    std::size_t i = 0;
    const std::size_t size = text.size();
    for (;;) {
        while (i < size && IsSeparator(text[i])) ++i;
        if (i == size) break;
        std::u16string argument;
        bool quoted = false;
        while (i < size) {
            std::size_t backslashes = 0;
            while (i < size && text[i] == u'\\') {
                ++backslashes;
                ++i;
            }
            if (i < size && text[i] == u'"') {
                // Before a quotation mark, each pair of backslashes gives one; an odd one left
                // over makes the mark literal.
                argument.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    argument.push_back(u'"');
                    ++i;
                } else if (quoted && i + 1 < size && text[i + 1] == u'"') {
                    argument.push_back(u'"');  // "" inside quotes: one literal mark, still quoted
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            argument.append(backslashes, u'\\');  // not before a mark: backslashes are literal
            if (i == size || (!quoted && IsSeparator(text[i]))) break;
            argument.push_back(text[i++]);
        }
        arguments.push_back(std::move(argument));
    }
    if (arguments.empty()) arguments.emplace_back();
    return arguments;
}

std::u16string WithoutTrailingBackslash(std::u16string directory) {
    const bool driveRoot = directory.size() == 3 && directory[1] == u':' && directory[2] == u'\\';
    if (!driveRoot && directory.size() > 1 && directory.back() == u'\\') directory.pop_back();
    return directory;
}

std::u16string ShortNameOf(std::u16string_view fileName) {
    const auto slash = fileName.find_last_of(u"\\/");
    if (slash != std::u16string_view::npos) fileName.remove_prefix(slash + 1);
    const auto dot = fileName.rfind(u'.');
    if (dot != std::u16string_view::npos && dot > 0) fileName = fileName.substr(0, dot);
    return std::u16string(fileName);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
