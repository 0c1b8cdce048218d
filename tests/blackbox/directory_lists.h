#pragma once

// What the directory-permission tests read and arrange on the file system: lists as they read
// back, lists written as a test needs them, links, and (under Wine, which keeps no lists) the
// Unix mode bits from which it builds a directory's list.
#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// A directory's discretionary list as it reads back: its control bits and the list's bytes.
struct ListImage {
    bool read = false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    std::vector<BYTE> bytes;
    bool operator==(const ListImage&) const = default;
};

inline ListImage ReadList(const std::string& path) {
    ListImage image;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return image;
    }
    DWORD revision = 0;
    image.read = ::GetSecurityDescriptorControl(descriptor, &image.control, &revision) != FALSE;
    if (dacl != nullptr)
        image.bytes.assign(reinterpret_cast<BYTE*>(dacl), reinterpret_cast<BYTE*>(dacl) + dacl->AclSize);
    ::LocalFree(descriptor);
    return image;
}

inline std::string FreshDirectory(const char* purpose) {
    char base[MAX_PATH];
    ::GetTempPathA(MAX_PATH, base);
    const std::string directory = std::string(base) + "kdwb-" + purpose + "-" +
                                  std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
    ::CreateDirectoryA(directory.c_str(), nullptr);
    return directory;
}

inline std::string CurrentUser() {
    char name[256];
    DWORD size = sizeof name;
    ::GetUserNameA(name, &size);
    return name;
}

inline std::vector<BYTE> SidOf(const std::string& account) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    char domain[256];
    DWORD sidSize = static_cast<DWORD>(sid.size()), domainSize = sizeof domain;
    SID_NAME_USE use;
    if (!::LookupAccountNameA(nullptr, account.c_str(), sid.data(), &sidSize, domain, &domainSize, &use)) return {};
    return sid;
}

// S-1-1-0, Everyone.
inline std::vector<BYTE> WorldSid() {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

// Writes a protected list of allow entries, (SID, mask) each, inherited by subdirectories and files.
inline bool WriteAllowList(const std::string& path, std::initializer_list<std::pair<PSID, DWORD>> entries) {
    DWORD storage[256];
    auto* acl = reinterpret_cast<PACL>(storage);
    if (!::InitializeAcl(acl, sizeof storage, ACL_REVISION)) return false;
    for (const auto& [sid, mask] : entries) {
        if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE, mask, sid))
            return false;
    }
    return ::SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   acl, nullptr) == ERROR_SUCCESS;
}

inline std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    const int length = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
    return wide;
}

inline bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Under Wine: the Unix path of a Windows path.
inline std::string UnixPath(const std::string& path) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr) return {};
    char* unix = toUnix(Wide(path).c_str());
    std::string result = unix != nullptr ? unix : "";
    ::HeapFree(::GetProcessHeap(), 0, unix);
    return result;
}

// Under Wine: runs a Unix shell command (paths without spaces) to its end; true when it exited
// with 0. Wine's own spawn runs it and waits for it. CreateProcess would start it too, but for a
// Unix program Wine 8 leaves the thread and process handles and ids it gives back unset: they
// hold whatever its stack held (the handle of the standard output, say), and closing them closes
// a handle of this process's.
inline bool RunUnix(const std::string& command) {
    using Spawn = LONG(CDECL*)(char* const* arguments, int wait);
    const auto spawn = reinterpret_cast<Spawn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
    if (spawn == nullptr) return false;
    std::string shell = "/bin/sh", option = "-c", text = command;
    char* const arguments[] = {shell.data(), option.data(), text.data(), nullptr};
    return spawn(arguments, TRUE) == 0;  // the command's exit status, or why it did not start
}

// Makes `link` a link to the directory `target`: a Unix symbolic link under Wine (whose own
// link functions create nothing), a junction on Windows (no privilege needed). True when `link`
// is one afterwards.
inline bool MakeDirectoryLink(const std::string& link, const std::string& target) {
    if (UnderWine()) {
        RunUnix("ln -s " + UnixPath(target) + " " + UnixPath(link));
    } else if (::CreateDirectoryA(link.c_str(), nullptr)) {
        // A mount-point reparse point: the NT name of the target, then its printed name.
        const std::wstring wideTarget = Wide(target);
        const std::wstring substitute = L"\\??\\" + wideTarget;
        const auto substituteBytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
        const auto printBytes = static_cast<USHORT>(wideTarget.size() * sizeof(wchar_t));
        std::vector<BYTE> buffer(8 + 8 + substituteBytes + 2 + printBytes + 2);
        const auto put16 = [&](std::size_t at, USHORT value) { std::memcpy(buffer.data() + at, &value, 2); };
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        std::memcpy(buffer.data(), &tag, 4);
        put16(4, static_cast<USHORT>(buffer.size() - 8));  // the data after the 8-byte header
        put16(8, 0);                                       // substitute name offset
        put16(10, substituteBytes);
        put16(12, static_cast<USHORT>(substituteBytes + 2));  // print name offset, after the NUL
        put16(14, printBytes);
        std::memcpy(buffer.data() + 16, substitute.c_str(), substituteBytes);
        std::memcpy(buffer.data() + 16 + substituteBytes + 2, wideTarget.c_str(), printBytes);
        HANDLE handle = ::CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            DWORD returned = 0;
            ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                              nullptr, 0, &returned, nullptr);
            ::CloseHandle(handle);
        }
    }
    const DWORD attributes = ::GetFileAttributesA(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes a link made by MakeDirectoryLink, never what it points to.
inline void RemoveDirectoryLink(const std::string& link) {
    if (UnderWine()) {
        RunUnix("rm -f " + UnixPath(link));
    } else {
        ::RemoveDirectoryA(link.c_str());  // a junction goes as an empty directory would
    }
}

// Under Wine, where a directory's list is built from its Unix mode bits: the owner's bits alone
// (0700), a mode that no list written through Wine gives, so that any write shows in what is
// read back; true when that is done. On Windows the list itself shows every write.
inline bool KeepOwnerOnly(const std::string& path) { return !UnderWine() || RunUnix("chmod 700 " + UnixPath(path)); }
