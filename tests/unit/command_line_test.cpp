/*
 * Pins how a LaunchRequest becomes one command line: the program name is put in quotation marks,
 * and the argument text follows after a space, unaltered. The second test holds the limit of that
 * quoting: a name that cannot be quoted must throw a Bridge::Failure and give no command line.
 */
#include <gtest/gtest.h>

#include <string>

#include "child_process/platform/child_launcher.h"
#include "failure.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::Platform::CommandLineOf;
using Bridge::Process::Platform::LaunchRequest;

TEST(CommandLine, QuotesTheProgramOnceAndAppendsTheArgumentText) {
    const struct {
        std::u16string fileName, arguments, commandLine;
    } cases[] = {
        {u"C:\\x\\y.exe", u"", u"\"C:\\x\\y.exe\""},
        {u"C:\\x\\y.exe", u"-a \"b c\"", u"\"C:\\x\\y.exe\" -a \"b c\""},
        {u"\"C:\\Program Files\\y.exe\"", u"go", u"\"C:\\Program Files\\y.exe\" go"},  // quoted by the host
        {u"", u"", u"\"\""},
    };
    // Without arguments the line ends at the closing quotation mark, with no trailing space, and
    // an empty name still gives a quoted pair.
    for (const auto& c : cases) {
        LaunchRequest request;
        request.fileName = c.fileName;
        request.arguments = c.arguments;
        EXPECT_EQ(CommandLineOf(request), c.commandLine) << Narrow(c.fileName);
    }
}

TEST(CommandLine, AQuotationMarkLeftInTheProgramNameIsRefused) {
    // Each would end the quoted program early and pass the rest of the name on as arguments.
    for (const char16_t* fileName :
         {u"y.exe\" exit 5 \"", u"\"y.exe\" exit 5 \"", u"\"\"y.exe\"\"", u"\"", u"a\"b", u"\"C:\\x\\y.exe\" \"go\""}) {
        // Only one enclosing pair may be dropped: the doubled quotes around y.exe still leave a
        // mark at each end, so that name is refused too.
        LaunchRequest request;
        request.fileName = fileName;
        try {
            const auto commandLine = CommandLineOf(request);
            // Reached only when no exception was thrown; the text it gave is printed to show what
            // got through.
            ADD_FAILURE() << Narrow(fileName) << " gave " << Narrow(commandLine);
        } catch (const Bridge::Failure& failure) {
            EXPECT_EQ(Narrow(failure.Message()),
                      "The program name contains a quotation mark, which no file name can hold");
        }
    }
}

}  // namespace
