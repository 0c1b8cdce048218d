#pragma once

#include <windows.h>

#include <optional>
#include <vector>

// The management service's children of `parent`: the ProcessID of each Win32_Process row whose
// ParentProcessID is `parent`, in the service's order, by plain COM calls (COM entered and left
// for the call on a thread that is not in it yet). None when the service fails. An independent
// source for what the process table tells, and the benchmarks' baseline.
std::optional<std::vector<DWORD>> ManagementChildIds(DWORD parent);
