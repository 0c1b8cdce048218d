#include "account/win32/file_security.h"

#include <winternl.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdint>

#include "win32/local_memory.h"
#include "win32/system_failure.h"

// The system's own call for an object's security, which winternl.h leaves out: unlike
// SetSecurityInfo it writes what it is given and computes nothing from the parent.
extern "C" NTSYSAPI NTSTATUS NTAPI NtSetSecurityObject(HANDLE handle, SECURITY_INFORMATION information,
                                                       PSECURITY_DESCRIPTOR descriptor);

namespace Korvanel::Daemon::Windows::Bridge::User {

using Win32::ThrowLastError;
using Win32::ThrowSystemError;

namespace {

Sid SidAt(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid)) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    return Sid(bytes, bytes + ::GetLengthSid(sid));
}

}  // namespace

ObjectSecurity ReadFileSecurity(HANDLE handle, bool withOwner) {
    PACL dacl = nullptr;
    PSID owner = nullptr, group = nullptr;
    Win32::ScopedLocalMemory<PSECURITY_DESCRIPTOR> descriptor;  // holds what the pointers point into
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION | (withOwner ? OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION : 0);
    const DWORD error = ::GetSecurityInfo(handle, SE_FILE_OBJECT, what, withOwner ? &owner : nullptr,
                                          withOwner ? &group : nullptr, &dacl, nullptr, descriptor.Receive());
    if (error != ERROR_SUCCESS) ThrowSystemError(error);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD descriptorRevision = 0;
    if (!::GetSecurityDescriptorControl(descriptor.Get(), &control, &descriptorRevision)) ThrowLastError();

    ObjectSecurity security;
    security.owner = SidAt(owner);
    security.group = SidAt(group);
    AccessList& list = security.list;
    list.isProtected = (control & SE_DACL_PROTECTED) != 0;
    if (dacl == nullptr) return security;  // a NULL list: everyone has full access
    list.revision = dacl->AclRevision;
    std::vector<AccessEntry> entries;
    entries.reserve(dacl->AceCount);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) ThrowLastError();
        const auto* bytes = static_cast<const std::uint8_t*>(ace);
        entries.emplace_back(std::vector<std::uint8_t>(bytes, bytes + static_cast<const ACE_HEADER*>(ace)->AceSize));
    }
    list.entries = std::move(entries);
    return security;
}

SystemAcl::SystemAcl(const AccessList& list) {
    if (!list.entries) return;
    DWORD size = sizeof(ACL);
    for (const AccessEntry& entry : *list.entries) size += static_cast<DWORD>(entry.Bytes().size());
    storage_.resize((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    // Object entries need the directory-service revision; a list that holds them has it already.
    const DWORD revision = std::clamp<DWORD>(list.revision, ACL_REVISION, ACL_REVISION_DS);
    if (!::InitializeAcl(Get(), static_cast<DWORD>(storage_.size() * sizeof(DWORD)), revision)) ThrowLastError();
    for (const AccessEntry& entry : *list.entries) {
        if (!::AddAce(Get(), revision, MAXDWORD, const_cast<std::uint8_t*>(entry.Bytes().data()),
                      static_cast<DWORD>(entry.Bytes().size()))) {
            ThrowLastError();
        }
    }
}

void WriteListExactly(HANDLE handle, const AccessList& list) {
    SystemAcl acl(list);
    SECURITY_DESCRIPTOR descriptor;
    if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl.Get(), FALSE)) {
        ThrowLastError();
    }
    // No request for automatic inheritance: that would keep the object's inherited entries as
    // they were and take only the explicit ones from this list.
    const SECURITY_DESCRIPTOR_CONTROL bits = SE_DACL_AUTO_INHERITED | (list.isProtected ? SE_DACL_PROTECTED : 0);
    if (!::SetSecurityDescriptorControl(&descriptor, SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED, bits))
        ThrowLastError();
    const NTSTATUS status = ::NtSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor);
    if (!NT_SUCCESS(status)) ThrowSystemError(::RtlNtStatusToDosError(status));
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
