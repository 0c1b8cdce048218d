#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Korvanel::Daemon::Windows::Bridge::Process {

// The argument text of a command line: what follows the program part (delimited as the
// platform's command-line rules do: up to the closing quotation mark when it starts with one,
// else up to the first space or tab) and the spaces and tabs after it.
std::u16string_view ArgumentText(std::u16string_view commandLine) noexcept;

// The argument text cut at every white-space character, empty pieces kept: "" gives {""}.
std::vector<std::u16string> SplitArguments(std::u16string_view argumentText);

// A directory without its trailing backslash, unless it is a drive root ("C:\").
std::u16string WithoutTrailingBackslash(std::u16string directory);

// A file name without directory and without its extension.
std::u16string ShortNameOf(std::u16string_view fileName);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
