#pragma once

#include <windows.h>
#include <pdh.h>

#include "result/failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// The private working set, in bytes, of the process `id` whose handle is `process`.
double PrivateWorkingSetOf(HANDLE process, DWORD id);

// The failure of a performance-counter call, with its code and the library's own text for it.
Failure PdhFailure(PDH_STATUS status);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
