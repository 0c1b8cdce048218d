#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "child_process/platform/child_launcher.h"
#include "win32/scoped_handle.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// The buffer of each of a child's pipes.
inline constexpr DWORD pipeSize = 64 * 1024;

// The pipe of a child's standard input. An anonymous pipe's ends are made for synchronous use
// only, and a synchronous write cannot be given up, so this is a named pipe of one instance: the
// library's end (its server) writes overlapped, and the child's end is what an anonymous pipe's
// read end is: synchronous, byte mode, read access with FILE_WRITE_ATTRIBUTES (a child may set its
// pipe's wait mode), not inheritable.
struct InputPipe {
    InputPipe();
    Bridge::Win32::ScopedHandle read;   // the child's end
    Bridge::Win32::ScopedHandle write;  // the library's end
};

// The library's writes to a child's standard input, one at a time.
class InputWriter {
public:
    explicit InputWriter(Bridge::Win32::ScopedHandle pipe);

    // Writes `bytes` and waits until the pipe has taken them all, `milliseconds` have passed,
    // Cancel was called or `process` has ended, whichever comes first; a write that has to be
    // given up is cancelled and waited for, and its count is the system's.
    InputWrite Write(std::string_view bytes, HANDLE process, std::uint32_t milliseconds);
    // Stops the write under way and every later one that would have to wait.
    void Cancel() noexcept { ::SetEvent(cancelled_.Get()); }

private:
    Bridge::Win32::ScopedHandle pipe_;
    Bridge::Win32::ScopedHandle written_;    // a write's completion
    Bridge::Win32::ScopedHandle cancelled_;  // set once, never reset
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
