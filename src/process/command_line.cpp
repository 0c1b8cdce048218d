#include "process/command_line.h"

#include "white_space.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

std::u16string_view ArgumentText(std::u16string_view commandLine) noexcept {
    std::size_t end = 0;
    if (!commandLine.empty() && commandLine.front() == u'"') {
        const auto closing = commandLine.find(u'"', 1);
        end = closing == std::u16string_view::npos ? commandLine.size() : closing + 1;
    } else {
        while (end < commandLine.size() && commandLine[end] != u' ' && commandLine[end] != u'\t') ++end;
    }
    while (end < commandLine.size() && (commandLine[end] == u' ' || commandLine[end] == u'\t')) ++end;
    return commandLine.substr(end);
}

std::vector<std::u16string> SplitArguments(std::u16string_view argumentText) {
    std::vector<std::u16string> pieces(1);
    for (char16_t c : argumentText) {
        if (IsWhiteSpace(c)) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    return pieces;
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
