#pragma once

#include <windows.h>

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// The private working set, in bytes, of the process `id` whose handle is `process`.
double PrivateWorkingSetOf(HANDLE process, DWORD id);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
