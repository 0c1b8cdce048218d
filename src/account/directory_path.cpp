#include "account/directory_path.h"

#include "error_code.h"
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

bool EqualsIgnoringCase(std::u16string_view text, std::u16string_view upper) noexcept {
    return text.size() == upper.size() && StartsWithIgnoringCase(text, upper);
}

// The names that the system keeps for devices in every directory, as its documentation of file
// names lists them (digits 0 to 9 and the superscripts 1 to 3 after COM and LPT), with the
// console's own two.
bool IsReservedDeviceName(std::u16string_view name) noexcept {
    for (std::u16string_view reserved : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
        if (EqualsIgnoringCase(name, reserved)) return true;
    }
    if (name.size() != 4 || !(StartsWithIgnoringCase(name, u"COM") || StartsWithIgnoringCase(name, u"LPT"))) {
        return false;
    }
    const char16_t last = name[3];
    return (last >= u'0' && last <= u'9') || last == u'\u00B9' || last == u'\u00B2' || last == u'\u00B3';
}

}  // namespace

std::optional<std::u16string_view> ReservedDeviceName(std::u16string_view path) noexcept {
    if (path.starts_with(u"\\\\?\\")) return std::nullopt;
    const std::size_t separator = path.find_last_of(u"\\/");
    std::u16string_view name = separator == std::u16string_view::npos ? path : path.substr(separator + 1);
    // The path functions drop trailing dots and spaces; a device name ends at an extension or a
    // stream name, and spaces before it do not count either.
    name = name.substr(0, name.find_first_of(u".:"));
    while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
    if (!IsReservedDeviceName(name)) return std::nullopt;
    return name;
}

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
    if (const auto device = ReservedDeviceName(path)) {
        throw Failure(u"The directory path \"" + path + u"\" ends in the reserved device name \"" +
                          std::u16string(*device) + u"\", which names a device in every directory",
                      ErrorCode::InvalidName);
    }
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
