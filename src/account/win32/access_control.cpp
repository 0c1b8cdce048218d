#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <vector>

#include "account/access_control.h"
#include "win32/ansi_text.h"
#include "win32/local_memory.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

using Win32::WideText;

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
            if (::LookupAccountNameW(nullptr, WideText(name), sid.data(), &sidSize, domain.data(), &domainSize, &use)) break;
            const DWORD error = ::GetLastError();
            if (error != ERROR_INSUFFICIENT_BUFFER || round == 1) Win32::ThrowSystemError(error);
            sid.resize(std::max<std::size_t>(sidSize, sid.size()));
            domain.resize(std::max<std::size_t>(domainSize, domain.size()));
        }
        if (!::IsValidSid(sid.data())) Win32::ThrowSystemError(ERROR_INVALID_SID);
        sid.resize(::GetLengthSid(sid.data()));
        return {Sid(sid.begin(), sid.end()), static_cast<NameKind>(use)};
    }

    AccessList ReadAccessList(const std::u16string& directory) override {
        PACL dacl = nullptr;
        Win32::ScopedLocalMemory<PSECURITY_DESCRIPTOR> descriptor;  // holds the list that `dacl` points into
        const DWORD error = ::GetNamedSecurityInfoW(WideText(directory), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                    nullptr, &dacl, nullptr, descriptor.Receive());
        if (error != ERROR_SUCCESS) Win32::ThrowSystemError(error);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD descriptorRevision = 0;
        if (!::GetSecurityDescriptorControl(descriptor.Get(), &control, &descriptorRevision)) Win32::ThrowLastError();

        AccessList list;
        list.isProtected = (control & SE_DACL_PROTECTED) != 0;
        if (dacl == nullptr) return list;  // a NULL list: everyone has full access
        list.revision = dacl->AclRevision;
        std::vector<AccessEntry> entries;
        entries.reserve(dacl->AceCount);
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) Win32::ThrowLastError();
            const auto* bytes = static_cast<const std::uint8_t*>(ace);
            entries.emplace_back(std::vector<std::uint8_t>(bytes, bytes + static_cast<const ACE_HEADER*>(ace)->AceSize));
        }
        list.entries = std::move(entries);
        return list;
    }

    void WriteAccessList(const std::u16string& directory, const AccessList& list) override {
        std::vector<DWORD> storage;  // DWORD-aligned, as a list must be
        PACL acl = nullptr;
        if (list.entries) {
            DWORD size = sizeof(ACL);
            for (const AccessEntry& entry : *list.entries) size += static_cast<DWORD>(entry.Bytes().size());
            storage.resize((size + sizeof(DWORD) - 1) / sizeof(DWORD));
            acl = reinterpret_cast<PACL>(storage.data());
            // Object entries need the directory-service revision; a list that holds them has it already.
            const DWORD revision = std::clamp<DWORD>(list.revision, ACL_REVISION, ACL_REVISION_DS);
            if (!::InitializeAcl(acl, static_cast<DWORD>(storage.size() * sizeof(DWORD)), revision)) Win32::ThrowLastError();
            for (const AccessEntry& entry : *list.entries) {
                if (!::AddAce(acl, revision, MAXDWORD, const_cast<std::uint8_t*>(entry.Bytes().data()),
                              static_cast<DWORD>(entry.Bytes().size()))) {
                    Win32::ThrowLastError();
                }
            }
        }
        // The protection is named either way, so that the write neither starts nor stops the
        // list's inheritance from the parent directory.
        const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (list.isProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
        const DWORD error = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(WideText(directory)), SE_FILE_OBJECT, what, nullptr,
                                                    nullptr, acl, nullptr);
        if (error != ERROR_SUCCESS) Win32::ThrowSystemError(error);
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::User

template <>
Korvanel::Daemon::Windows::Bridge::User::AccessControl&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::User::AccessControl>::Platform() {
    static Korvanel::Daemon::Windows::Bridge::User::FileAccessControl control;
    return control;
}
