// One directory grant through the export beside raw loops of the same work: the account's SID
// (LookupAccountNameA), the directory opened once, its list read, the entry added (merged after
// the first round), the list written through the handle, read again and the directory listed;
// and the same by name (GetNamedSecurityInfoA, SetNamedSecurityInfoA), which a link or rename
// can steer. Then a grant on a small tree beside a raw walk that opens, reads and writes every
// entry below by its path.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "korvanel_daemon_windows_bridge.h"
#include "measure.h"

namespace {

// The buffer has the largest size a SID can take, so one lookup is enough. It is not trimmed
// afterwards, since a SID carries its own length. An empty vector means the lookup failed.
std::vector<BYTE> SidOf(const char* account) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    char domain[256];
    DWORD sidSize = static_cast<DWORD>(sid.size()), domainSize = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountNameA(nullptr, account, sid.data(), &sidSize, domain, &domainSize, &use)) sid.clear();
    return sid;
}

// `dacl` with a full-control entry for `sid`: merged into an equal allow entry, else appended.
bool WithEntry(PACL dacl, PSID sid, std::vector<DWORD>& storage, PACL* updated) {
    // A null list counts as zero entries, which leaves room for just the new one.
    const DWORD count = dacl != nullptr ? dacl->AceCount : 0;
    // Room is reserved for the old entries plus one, each at the largest SID size. With 3 entries
    // that is 8 + 4 * (12 + 68) = 328 bytes, or 83 DWORDs after rounding up. DWORD storage gives
    // the list its alignment. The result points into this vector, so the vector must outlive its
    // use.
    storage.assign(
        (sizeof(ACL) + (count + 1) * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)) / sizeof(DWORD) + 1, 0);
    *updated = reinterpret_cast<PACL>(storage.data());
    if (!InitializeAcl(*updated, static_cast<DWORD>(storage.size() * sizeof(DWORD)), ACL_REVISION)) return false;
    bool merged = false;
    for (DWORD i = 0; i < count; ++i) {
        void* ace = nullptr;
        // GetAce hands out a pointer into the old list, not a copy.
        if (!GetAce(dacl, i, &ace)) return false;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The type is tested before the SID is read because other entry types can have another
        // layout. Flags of 3 mean that files and subdirectories inherit the entry. An entry that
        // was itself inherited carries a further flag, so it does not match and is copied
        // unchanged.
        if (!merged && allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && allowed->Header.AceFlags == 3 &&
            EqualSid(&allowed->SidStart, sid)) {
            // The old list is changed in memory before the entry is copied below, so the copy
            // carries the wider mask. Bits already set stay set, and the directory itself is
            // untouched until the caller writes the list.
            allowed->Mask |= FILE_ALL_ACCESS;
            merged = true;
        }
        // MAXDWORD appends at the end, which keeps the entries in their old order.
        if (!AddAce(*updated, ACL_REVISION, MAXDWORD, ace, allowed->Header.AceSize)) return false;
    }
    // After a merge the append is skipped, so repeated grants do not lengthen the list.
    return merged || AddAccessAllowedAceEx(*updated, ACL_REVISION, 3, FILE_ALL_ACCESS, sid);
}

// Reads the list of `path` and writes it back unchanged, through one handle, as a walk writes
// an entry below the directory; then does the same below it when it is a directory.
void RawWalk(const std::string& path) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        const std::string entry = path + "\\" + name;
        HANDLE handle = CreateFileA(entry.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) continue;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PACL dacl = nullptr;
        if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS) {
            SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, descriptor);
        }
        LocalFree(descriptor);
        CloseHandle(handle);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) RawWalk(entry);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

void RawThroughHandle(const char* user, const char* directory, bool walk) {
    std::vector<BYTE> sid = SidOf(user);
    HANDLE handle =
        CreateFileA(directory, MAXIMUM_ALLOWED, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    PACL dacl = nullptr, updated = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::vector<DWORD> storage;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) == ERROR_SUCCESS &&
        WithEntry(dacl, sid.data(), storage, &updated)) {
        SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, updated, nullptr);
    }
    LocalFree(descriptor);
    descriptor = nullptr;
    GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor);
    LocalFree(descriptor);
    alignas(8) BYTE listing[16 * 1024];
    GetFileInformationByHandleEx(handle, FileFullDirectoryRestartInfo, listing, sizeof listing);
    CloseHandle(handle);
    if (walk) RawWalk(directory);
}

// The same merge as above, but the path is resolved twice, once to read the list and once to write
// it.
void RawByName(const char* user, const char* directory) {
    std::vector<BYTE> sid = SidOf(user);
    PACL dacl = nullptr, updated = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::vector<DWORD> storage;
    if (GetNamedSecurityInfoA(directory, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) == ERROR_SUCCESS &&
        WithEntry(dacl, sid.data(), storage, &updated)) {
        SetNamedSecurityInfoA(const_cast<char*>(directory), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              updated, nullptr);
    }
    LocalFree(descriptor);
}

}  // namespace

int main() {
    HMODULE dll = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (dll == nullptr) return 1;
    const auto grant =
        Find<decltype(&::assignOperatingSystemUserPermissions)>(dll, "assignOperatingSystemUserPermissions");
    const auto isError = Find<decltype(&::resultIsError)>(dll, "resultIsError");
    const auto deleteResult = Find<decltype(&::deleteResult)>(dll, "deleteResult");
    char user[256];
    DWORD size = sizeof user;
    GetUserNameA(user, &size);
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    const std::string directory = std::string(base) + "kdwb-grant-bench-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(directory.c_str(), nullptr);
    const std::uint64_t first = grant(user, directory.c_str());
    const bool failed = isError(first) != 0;
    deleteResult(first);
    if (failed) {
        std::printf("the grant fails here; nothing measured\n");
        RemoveDirectoryA(directory.c_str());
        return 1;
    }

    const int calls = 200;
    double library = 1e300, handle = 1e300, named = 1e300;
    for (int round = 0; round < 3; ++round) {
        library = std::min(library, MicrosecondsPerCall(calls, [&] { deleteResult(grant(user, directory.c_str())); }));
        handle =
            std::min(handle, MicrosecondsPerCall(calls, [&] { RawThroughHandle(user, directory.c_str(), false); }));
        named = std::min(named, MicrosecondsPerCall(calls, [&] { RawByName(user, directory.c_str()); }));
    }
    std::printf(
        "directory grant: library %.1f us/call, raw through one handle %.1f us/call (library/raw %.2f), raw by "
        "name %.1f us/call (library/raw %.2f)\n",
        library, handle, library / handle, named, library / named);

    // A small tree: ten directories of twenty files each, and twenty files beside them.
    std::vector<std::string> files, directories;
    for (int d = 0; d < 10; ++d) {
        directories.push_back(directory + "\\d" + std::to_string(d));
        CreateDirectoryA(directories.back().c_str(), nullptr);
        for (int f = 0; f < 20; ++f) files.push_back(directories.back() + "\\f" + std::to_string(f));
    }
    for (int f = 0; f < 20; ++f) files.push_back(directory + "\\f" + std::to_string(f));
    for (const std::string& file : files)
        CloseHandle(CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    const int treeCalls = 20;
    double libraryTree = 1e300, rawTree = 1e300;
    for (int round = 0; round < 3; ++round) {
        libraryTree = std::min(libraryTree,
                               MicrosecondsPerCall(treeCalls, [&] { deleteResult(grant(user, directory.c_str())); }));
        rawTree =
            std::min(rawTree, MicrosecondsPerCall(treeCalls, [&] { RawThroughHandle(user, directory.c_str(), true); }));
    }
    std::printf("tree grant (230 entries): library %.1f us/call, raw walk by path %.1f us/call (library/raw %.2f)\n",
                libraryTree, rawTree, libraryTree / rawTree);
    for (const std::string& file : files) DeleteFileA(file.c_str());
    for (const std::string& each : directories) RemoveDirectoryA(each.c_str());
    RemoveDirectoryA(directory.c_str());
    return 0;
}
