#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "account/access_control.h"
#include "account/directory_path.h"
#include "account/win32/directory_entries.h"
#include "account/win32/file_security.h"
#include "win32/ansi_text.h"
#include "win32/scoped_handle.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

using Win32::WideText;

// A path as a path function of the system gives it: called with the size it asks for until the
// text fits (a path can grow between two calls); none when the call fails.
template <class Call>
std::optional<std::u16string> TryPathFrom(Call call) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
        buffer.resize(length + 1);
    }
}

template <class Call>
std::u16string PathFrom(Call call) {
    auto path = TryPathFrom(call);
    if (!path) Win32::ThrowLastError();
    return std::move(*path);
}

// The part of a path that names the same object in every form of it: no "\\?\" prefix and no
// closing separator ("C:\" and "\\?\C:\" are both "C:").
std::wstring_view Comparable(const std::u16string& path) {
    std::wstring_view view(WideText(path), path.size());
    if (view.starts_with(L"\\\\?\\")) view.remove_prefix(4);
    while (!view.empty() && view.back() == L'\\') view.remove_suffix(1);
    return view;
}

// The file system's own comparison of names: case-insensitive by the system's case table.
bool SamePath(const std::u16string& left, const std::u16string& right) {
    const std::wstring_view a = Comparable(left), b = Comparable(right);
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The handle's directory must be the one that `path` names by its own parts. Opening follows
// links in every part but the last; the final path of the handle is where the opening really
// arrived, so a link, junction or mount point on the way shows as a different path. Short (8.3)
// names in `path` name the same directory as their long forms and are expanded for the
// comparison only.
void RequireReachedDirectly(HANDLE directory, const std::u16string& path) {
    const std::u16string arrived = PathFrom([&](wchar_t* buffer, DWORD size) {
        return ::GetFinalPathNameByHandleW(directory, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    // A drive letter that stands for a network share.
    if (FormOf(arrived) == DirectoryPathForm::Remote) RefuseDirectoryPath(path, DirectoryPathForm::Remote);
    const std::u16string full = PathFrom(
        [&](wchar_t* buffer, DWORD size) { return ::GetFullPathNameW(WideText(path), size, buffer, nullptr); });
    if (SamePath(arrived, full)) return;
    // A name that cannot be expanded (renamed meanwhile) is simply not the same path.
    const auto expanded =
        TryPathFrom([&](wchar_t* buffer, DWORD size) { return ::GetLongPathNameW(WideText(full), buffer, size); });
    if (expanded && SamePath(arrived, *expanded)) return;
    const std::wstring_view shown = Comparable(arrived);
    throw Failure(u"The directory path \"" + path + u"\" passes through a link or junction to another directory, \"" +
                      std::u16string(reinterpret_cast<const char16_t*>(shown.data()), shown.size()) + u"\"",
                  ErrorCode::StoppedOnSymlink);
}

// A link, junction or mount point: a reparse point whose tag says that it stands for another
// name. Other reparse points (a cloud file's placeholder, say) are the directory itself.
bool IsLink(const FILE_ATTRIBUTE_TAG_INFO& information) noexcept {
    if ((information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    return information.ReparseTag == 0 || IsReparseTagNameSurrogate(information.ReparseTag);
}

// The directory's list, read and written through the handle that was checked, and its entries
// listed and opened through it.
class HandleDirectory final : public OpenDirectory {
public:
    explicit HandleDirectory(Win32::ScopedHandle handle) noexcept : handle_(std::move(handle)) {}

    AccessList ReadAccessList() override { return ReadFileSecurity(handle_.Get(), false).list; }

    // The handle has the most access allowed, which keeps SetSecurityInfo from passing the new
    // entry on to what the directory holds: by the system's walk, a link or a file's second name
    // planted below would carry it out of the tree.
    void WriteAccessList(const AccessList& list) override {
        SystemAcl acl(list);
        // The protection is named either way, so that the write neither starts nor stops the
        // list's inheritance from the parent directory.
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION |
            (list.isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
        const DWORD error =
            ::SetSecurityInfo(handle_.Get(), SE_FILE_OBJECT, what, nullptr, nullptr, acl.Get(), nullptr);
        if (error != ERROR_SUCCESS) Win32::ThrowSystemError(error);
    }

    std::optional<ListedEntry> NextEntry() override { return listing_.Next(handle_.Get()); }
    std::unique_ptr<OpenEntry> OpenListed(const ListedEntry& entry) override { return OpenBelow(handle_.Get(), entry); }

private:
    Win32::ScopedHandle handle_;
    HandleListing listing_;
};

class FileAccessControl final : public AccessControl {
public:
    ResolvedName Resolve(const std::u16string& name) override {
        std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
        std::vector<wchar_t> domain(256);
        SID_NAME_USE use = SidTypeUnknown;
        // The second round has the sizes that the first one asked for.
        for (int round = 0;; ++round) {
            DWORD sidSize = static_cast<DWORD>(sid.size());
            DWORD domainSize = static_cast<DWORD>(domain.size());
            if (::LookupAccountNameW(nullptr, WideText(name), sid.data(), &sidSize, domain.data(), &domainSize, &use))
                break;
            const DWORD error = ::GetLastError();
            if (error != ERROR_INSUFFICIENT_BUFFER || round == 1) Win32::ThrowSystemError(error);
            sid.resize(std::max<std::size_t>(sidSize, sid.size()));
            domain.resize(std::max<std::size_t>(domainSize, domain.size()));
        }
        if (!::IsValidSid(sid.data())) Win32::ThrowSystemError(ERROR_INVALID_SID);
        sid.resize(::GetLengthSid(sid.data()));
        return {Sid(sid.begin(), sid.end()), static_cast<NameKind>(use)};
    }

    std::unique_ptr<OpenDirectory> Open(const std::u16string& path) override {
        // The last part itself, never what a link there points to; backup semantics, which a
        // directory needs to be opened at all, use no privilege that the caller has not enabled.
        // The most access allowed: the list's rights, the attributes and the listing, and no
        // propagation by the system (see WriteAccessList). Others may go on reading, writing and
        // deleting meanwhile.
        Win32::ScopedHandle directory(
            ::CreateFileW(WideText(path), MAXIMUM_ALLOWED, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!directory) Win32::ThrowLastError();
        FILE_ATTRIBUTE_TAG_INFO information{};
        if (!::GetFileInformationByHandleEx(directory.Get(), FileAttributeTagInfo, &information, sizeof information)) {
            Win32::ThrowLastError();
        }
        if (IsLink(information)) {
            throw Failure(u"The directory path \"" + path + u"\" ends in a link or junction (a reparse point)",
                          ErrorCode::StoppedOnSymlink);
        }
        RequireReachedDirectly(directory.Get(), path);
        if ((information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            throw Failure(u"The path \"" + path + u"\" names a file, not a directory", ErrorCode::Directory);
        }
        return std::make_unique<HandleDirectory>(std::move(directory));
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::User

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::User::FileAccessControl platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::User::AccessControl&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::User::AccessControl>::Platform() {
    return platform;
}
