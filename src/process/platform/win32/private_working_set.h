#pragma once

#include <windows.h>
#include <pdh.h>

#include <optional>

#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// The three sources of a process's private working set, in bytes, in the order the library
// tries them.

// GetProcessMemoryInfo's PROCESS_MEMORY_COUNTERS_EX2; none when the system refuses that form
// or fills only a shorter one.
std::optional<double> MemoryCountersPrivateWorkingSet(HANDLE process);

// NtQuerySystemInformation(SystemProcessInformation): the WorkingSetPrivateSize of the entry
// of process `id`; none when the call fails, no entry has the id, or the figure is not filled.
std::optional<double> SystemInformationPrivateWorkingSet(DWORD id);

// One performance-data collection of the "Process" counters, the instance whose "ID Process" is
// `id`; fails with the counters' failure when there is none.
double PerformanceCounterPrivateWorkingSet(DWORD id);

// The failure of a performance-counter call, with its code and the library's own text for it.
Failure PdhFailure(PDH_STATUS status);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
