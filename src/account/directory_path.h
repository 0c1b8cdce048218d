#pragma once

#include <optional>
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

// The reserved device name (CON, NUL, COM1, ...) that the last part of `path` stands for as the
// system's path functions read it, whatever the letter case, an extension or trailing dots and
// spaces; none for any other name, and for a "\\?\" path, whose parts pass to the file system
// as they stand.
std::optional<std::u16string_view> ReservedDeviceName(std::u16string_view path) noexcept;

// Refuses, with a message naming the reason, every path but a full path on a drive of this
// machine, and one that ends in a reserved device name. A service's current directory is usually
// the system directory, and a remote or device path reaches objects that a grant on this
// machine's accounts was never meant for.
void RequireLocalDirectoryPath(const std::u16string& path);
// The refusal of `path` for having `form` (any but Local), with its reason.
[[noreturn]] void RefuseDirectoryPath(const std::u16string& path, DirectoryPathForm form);

}  // namespace Korvanel::Daemon::Windows::Bridge::User
