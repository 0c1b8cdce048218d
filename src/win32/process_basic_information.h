#pragma once

#include <windows.h>
#include <winternl.h>

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// PROCESS_BASIC_INFORMATION as the system fills it (NtQueryInformationProcess with
// ProcessBasicInformation): the Windows SDK's winternl.h hides the parent's id as Reserved3,
// mingw-w64's calls it InheritedFromUniqueProcessId.
struct BasicProcessInformation {
    LONG exitStatus;
    void* pebBaseAddress;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR processId;
    ULONG_PTR parentProcessId;
};
static_assert(sizeof(BasicProcessInformation) == sizeof(PROCESS_BASIC_INFORMATION));

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
