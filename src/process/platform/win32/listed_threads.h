#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "process/platform/process_service.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// The threads that a thread snapshot listed for process `owner`, each opened now with the rights
// of the thread operations. The snapshot may be out of date by then: a thread that has ended, or
// whose id has passed to a thread of another process, is left out; a thread of `owner` that
// refuses the opening is kept with its refusal, raised by each operation.
std::vector<std::unique_ptr<NativeThread>> OpenListedThreads(DWORD owner, const std::vector<DWORD>& listed);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
