#pragma once

// The C++ run-time's state of the exceptions that one thread is handling (which exceptions it
// caught, how many are in flight), which every throw and catch reads.
//
// GNU toolchains for Windows keep it in emulated thread-local storage, made on a thread's first
// throw: a memory allocation, and when that fails the run-time aborts the process. So the first
// exception of a thread whose memory has run out, std::bad_alloc above all, would end the host.
// The library keeps the state itself instead: in a native thread-local slot, the state from a
// reserve inside the library's image (heap memory only when hundreds of threads hold one at
// once), made when a host thread first enters an export, given back when the thread ends.
#include <version>  // names the C++ library in use

namespace Korvanel::Daemon::Windows::Bridge::Boundary {

#if defined(_WIN32) && defined(__GLIBCXX__)
// Makes the calling thread's state if it has none. False when it cannot be made (no memory
// left): the caller must then not throw.
bool PrepareExceptionState() noexcept;
#else
// Other run-times need no preparation.
inline bool PrepareExceptionState() noexcept { return true; }
#endif

}  // namespace Korvanel::Daemon::Windows::Bridge::Boundary
