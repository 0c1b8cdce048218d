#include "account/directory_path.h"

#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

// The path functions of the system take either slash as a separator, except after "\\?\",
// where the rest passes to the file system as it stands.
bool IsSeparator(char16_t unit) noexcept { return unit == u'\\' || unit == u'/'; }

bool IsDriveLetter(char16_t unit) noexcept { return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z'); }

bool StartsWithDrive(std::u16string_view path, bool anySeparator) noexcept {
    return path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == u':' &&
           (path[2] == u'\\' || (anySeparator && path[2] == u'/'));
}

bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) noexcept {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t unit = text[i];
        if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
        if (unit != prefix[i]) return false;
    }
    return true;
}

}  // namespace

DirectoryPathForm FormOf(std::u16string_view path) noexcept {
    if (path.empty()) return DirectoryPathForm::Missing;
    if (path.starts_with(u"\\\\?\\")) {
        const std::u16string_view rest = path.substr(4);
        if (StartsWithDrive(rest, false)) return DirectoryPathForm::Local;
        if (StartsWithIgnoringCase(rest, u"UNC\\")) return DirectoryPathForm::Remote;
        return DirectoryPathForm::Device;
    }
    if (path.starts_with(u"\\??\\")) return DirectoryPathForm::Device;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // "\\." and "\\?" with either slash open the device namespace; anything else is a server.
        if (path.size() >= 3 && (path[2] == u'.' || path[2] == u'?') && (path.size() == 3 || IsSeparator(path[3]))) {
            return DirectoryPathForm::Device;
        }
        return DirectoryPathForm::Remote;
    }
    return StartsWithDrive(path, true) ? DirectoryPathForm::Local : DirectoryPathForm::Relative;
}

void RequireLocalDirectoryPath(const std::u16string& path) {
    const DirectoryPathForm form = FormOf(path);
    if (form != DirectoryPathForm::Local) RefuseDirectoryPath(path, form);
}

void RefuseDirectoryPath(const std::u16string& path, DirectoryPathForm form) {
    const std::u16string quoted = u"The directory path \"" + path + u"\"";
    const std::u16string instead = u": give a full path on a drive of this machine, as C:\\data";
    switch (form) {
        case DirectoryPathForm::Missing: throw Failure(u"The directory path is missing", ErrorCode::InvalidParameter);
        case DirectoryPathForm::Relative: throw Failure(quoted + u" is relative" + instead, ErrorCode::BadPathname);
        case DirectoryPathForm::Remote:
            throw Failure(quoted + u" names a network share" + instead, ErrorCode::BadPathname);
        case DirectoryPathForm::Device: throw Failure(quoted + u" is a device path" + instead, ErrorCode::BadPathname);
        case DirectoryPathForm::Local: break;
    }
    throw Failure(quoted + u" is refused", ErrorCode::BadPathname);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
