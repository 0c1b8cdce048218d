#pragma once

#include <windows.h>

#include "win32/scoped_handle.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// A child's process while its start is incomplete: released, it is ended as well as closed, so
// that a start which fails after the creation leaves nothing running.
struct StartingProcessTraits : Bridge::Win32::KernelHandleTraits {
    static void Close(HANDLE process) noexcept {
        ::TerminateProcess(process, 1);
        ::CloseHandle(process);
    }
};

// What a process creation gives back, owned from the moment it returns: the process, which the
// start hands on once nothing more can fail, and the first thread, which the library never uses.
struct NewChild {
    explicit NewChild(const PROCESS_INFORMATION& created) noexcept
        : id(created.dwProcessId), process(created.hProcess), thread(created.hThread) {}

    Bridge::Win32::ScopedHandle HandOn() noexcept { return Bridge::Win32::ScopedHandle(process.Release()); }

    DWORD id;
    Bridge::Win32::ScopedResource<StartingProcessTraits> process;
    Bridge::Win32::ScopedHandle thread;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
