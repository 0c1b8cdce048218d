// The status codes of the NT calls: windows.h must leave them to ntstatus.h.
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winternl.h>

#include "account/win32/directory_entries.h"

#include <string>

#include "account/win32/file_security.h"
#include "error_code.h"
#include "failure.h"
#include "win32/scoped_handle.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

// A piece of a listing: room for at least a few dozen of the longest names.
constexpr std::size_t listingBytes = 16 * 1024;

class HandleEntry final : public OpenEntry {
public:
    explicit HandleEntry(Win32::ScopedHandle handle) noexcept : handle_(std::move(handle)) {}

    std::optional<ListedEntry> NextEntry() override { return listing_.Next(handle_.Get()); }
    std::unique_ptr<OpenEntry> OpenListed(const ListedEntry& entry) override { return OpenBelow(handle_.Get(), entry); }

    EntryFacts Facts() override {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        FILE_STANDARD_INFO standard{};
        if (!::GetFileInformationByHandleEx(handle_.Get(), FileAttributeTagInfo, &tag, sizeof tag) ||
            !::GetFileInformationByHandleEx(handle_.Get(), FileStandardInfo, &standard, sizeof standard)) {
            Win32::ThrowLastError();
        }
        return {standard.Directory != FALSE, (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                static_cast<std::uint32_t>(standard.NumberOfLinks)};
    }

    ObjectSecurity ReadSecurity() override { return ReadFileSecurity(handle_.Get(), true); }
    void WriteAccessList(const AccessList& list) override { WriteListExactly(handle_.Get(), list); }

private:
    Win32::ScopedHandle handle_;
    HandleListing listing_;
};

}  // namespace

std::optional<ListedEntry> HandleListing::Next(HANDLE directory) {
    for (;;) {
        if (done_) return std::nullopt;
        if (!filled_) {
            buffer_.resize(listingBytes / sizeof(std::uint64_t));
            // The first piece restarts the listing, so that it is this listing's from its start.
            const FILE_INFO_BY_HANDLE_CLASS piece = started_ ? FileFullDirectoryInfo : FileFullDirectoryRestartInfo;
            if (!::GetFileInformationByHandleEx(directory, piece, buffer_.data(), listingBytes)) {
                const DWORD error = ::GetLastError();
                if (error != ERROR_NO_MORE_FILES) Win32::ThrowSystemError(error);
                done_ = true;
                buffer_ = {};
                return std::nullopt;
            }
            started_ = true;
            filled_ = true;
            offset_ = 0;
        }
        const auto* info =
            reinterpret_cast<const FILE_FULL_DIR_INFO*>(reinterpret_cast<const std::byte*>(buffer_.data()) + offset_);
        std::u16string name(reinterpret_cast<const char16_t*>(info->FileName), info->FileNameLength / sizeof(WCHAR));
        const DWORD attributes = info->FileAttributes;
        if (info->NextEntryOffset == 0) filled_ = false;
        else offset_ += info->NextEntryOffset;
        if (name == u"." || name == u"..") continue;
        return ListedEntry{std::move(name), (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    }
}

std::unique_ptr<OpenEntry> OpenBelow(HANDLE directory, const ListedEntry& entry) {
    // A listed name is one part of a path; anything else would reach past this directory.
    const std::u16string& name = entry.name;
    if (name.empty() || name.size() > UNICODE_STRING_MAX_CHARS || name.find_first_of(u"\\/") != std::u16string::npos) {
        throw Failure(u"The directory listing gave the name \"" + name + u"\", which is no entry's",
                      ErrorCode::InvalidName);
    }
    UNICODE_STRING relative{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                            const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(name.c_str()))};
    // The name exactly as listed, relative to the directory's handle, and no handle for a child
    // process to inherit.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &relative, 0, directory, nullptr);
    // The kind the listing gave first; a name that names the other kind by now gets a second try.
    for (const bool asDirectory : {entry.isDirectory, !entry.isDirectory}) {
        // The list's rights and the entry's attributes, and a directory's listing; no backup
        // intent, so that no privilege of the caller's reaches past the entry's own list.
        const ACCESS_MASK access =
            READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (asDirectory ? FILE_LIST_DIRECTORY : 0);
        // The reparse point itself, never what it stands for.
        const ULONG options = FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                              (asDirectory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
        HANDLE opened = nullptr;
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = ::NtOpenFile(&opened, access, &attributes, &io,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, options);
        if (NT_SUCCESS(status)) return std::make_unique<HandleEntry>(Win32::ScopedHandle(opened));
        switch (status) {
            // Removed since it was listed.
            case STATUS_OBJECT_NAME_NOT_FOUND:
            case STATUS_OBJECT_PATH_NOT_FOUND:
            case STATUS_DELETE_PENDING: return nullptr;
            case STATUS_NOT_A_DIRECTORY:
            case STATUS_FILE_IS_A_DIRECTORY: continue;
            default: Win32::ThrowSystemError(::RtlNtStatusToDosError(status));
        }
    }
    return nullptr;  // replaced twice meanwhile; what has the name now was made after the listing
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
