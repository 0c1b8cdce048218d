#pragma once

// What the C++ run-time needs to throw and catch, kept by the library itself so that a throw
// needs no memory that may have run out.
//
// GNU toolchains for Windows keep a thread's exception state (which exceptions it caught, how
// many are in flight) in emulated thread-local storage, made on the thread's first throw: an
// allocation, and when it fails the run-time aborts the process. They take an exception's memory
// from the heap, and from a reserve behind a lock that itself allocates on first use: when that
// fails, the lock's failure is thrown, which needs an exception's memory, and so on until the
// stack overflows. And their nothrow operator new throws and catches inside. Each of these would
// end the host on the day its memory runs out, std::bad_alloc being the first exception of that
// day. So the library's image carries its own: each thread's state in a native thread-local slot,
// from a reserve inside the image (the heap only when more than a thousand threads hold one),
// made when a thread starts or first enters an export and given back when it ends; exception
// memory from the heap and, when that fails, from a reserve inside the image behind no lock;
// and a nothrow operator new that only returns null.
#include <cstddef>
#include <version>  // names the C++ library in use

namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime {

#if defined(_WIN32) && defined(__GLIBCXX__)
// Makes the calling thread's exception state if it has none. False when it cannot be made (no
// memory left): the caller must then not throw.
bool PrepareExceptionState() noexcept;
// How many threads hold a state now, for the leak checks.
std::size_t HeldExceptionStates() noexcept;
#else
// Other run-times need no preparation.
inline bool PrepareExceptionState() noexcept { return true; }
#endif

}  // namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime
