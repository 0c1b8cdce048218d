#pragma once

#include <string>
#include <string_view>

namespace Korvanel::Daemon::Windows::Bridge::User {

// What a directory path given to a grant names, by its form alone.
enum class DirectoryPathForm {
    Missing,   // empty
    Local,     // C:\data, C:/data, \\?\C:\data: a full path on a drive of this machine
    Relative,  // ".", "data", "C:data", "\data": resolved against a current directory
    Remote,    // \\server\share, \\?\UNC\server\share
    Device,    // \\.\..., \\?\GLOBALROOT\..., \\?\Volume{...}\..., \??\...
};

DirectoryPathForm FormOf(std::u16string_view path) noexcept;

// Refuses, with a message naming the reason, every path but a full path on a drive of this
// machine. A service's current directory is usually the system directory, and a remote or
// device path reaches objects that a grant on this machine's accounts was never meant for.
void RequireLocalDirectoryPath(const std::u16string& path);
// The refusal of `path` for having `form` (any but Local), with its reason.
[[noreturn]] void RefuseDirectoryPath(const std::u16string& path, DirectoryPathForm form);

}  // namespace Korvanel::Daemon::Windows::Bridge::User
