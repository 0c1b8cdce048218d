#pragma once

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

// One pointer per thread, null on a thread that never set one. Reading it needs no memory and
// cannot fail, so that any host thread may ask.
#ifdef _WIN32
// In a slot of the system's thread-local storage: a thread-local variable of the toolchain is
// emulated there, and its first use on each thread allocates and ends the process when it cannot.
void* CurrentThreadMark() noexcept;
// False when the thread cannot hold a mark (no slot, or no memory for the thread's share of it).
bool SetCurrentThreadMark(void* mark) noexcept;
#else
namespace Detail {
inline thread_local void* threadMark = nullptr;
}  // namespace Detail
inline void* CurrentThreadMark() noexcept { return Detail::threadMark; }
inline bool SetCurrentThreadMark(void* mark) noexcept {
    Detail::threadMark = mark;
    return true;
}
#endif

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
