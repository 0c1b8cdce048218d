#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Korvanel::Daemon::Windows::Bridge::Process {

// The argument text of a command line: what follows the program part and the spaces and tabs
// after it. The program part ends, as the C runtime reads it, at the first space or tab outside
// quotation marks.
std::u16string_view ArgumentText(std::u16string_view commandLine) noexcept;

// The argument text split as the C runtime builds a program's argv: spaces and tabs separate
// arguments outside quotation marks; the marks group and are removed; 2n backslashes before a
// mark give n backslashes and the mark groups, 2n+1 give n backslashes and a literal mark; ""
// inside quotes gives one literal mark. Runs of spaces give no empty arguments, "" gives an
// empty one, and a text with no argument gives {""}.
std::vector<std::u16string> SplitArguments(std::u16string_view argumentText);

// A directory without its trailing backslash, unless it is a drive root ("C:\").
std::u16string WithoutTrailingBackslash(std::u16string directory);

// A file name without directory and without its extension.
std::u16string ShortNameOf(std::u16string_view fileName);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
