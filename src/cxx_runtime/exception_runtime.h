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
// day. So the library's image carries its own:
//
// - Each thread that runs the library's code holds a state of its own: a host thread from its
//   first export on (an export that cannot make one gives its fallback without running), a
//   thread of the library from its first instruction (made by the thread that starts it, whose
//   start fails when none can be had). A state holds the run-time's record of the thread and a
//   reserve of `ownExceptions` exceptions. It comes from a reserve inside the image while that
//   lasts (`statesWithoutHeap` threads at once), then from the heap, and is given back when its
//   thread has ended and none of its exceptions lives on (an exception_ptr may keep one).
// - An exception's memory comes from the heap; when the heap has none, from the throwing
//   thread's own reserve (an object of up to `largestOwnException` bytes); beyond that, or for a
//   larger object (up to `sharedExceptionBytes`), from a reserve of that size inside the image
//   that all threads share, with no lock. So with the heap gone every thread in the library can have
//   `ownExceptions` exceptions in flight at once whatever the others do, and the process
//   `sharedExceptionBytes` more; only past that does a throw end the process, as the run-time's
//   own does when its reserve is spent.
// - A nothrow operator new that only returns null.
#include <cstddef>
#include <version>  // names the C++ library in use

namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime {

#if defined(_WIN32) && defined(__GLIBCXX__)
inline constexpr std::size_t ownExceptions = 4;
inline constexpr std::size_t largestOwnException = 768;
inline constexpr std::size_t sharedExceptionBytes = 64 * 1024;
inline constexpr std::size_t statesWithoutHeap = 256;

// Makes the calling thread's exception state if it has none. False when it cannot be made (no
// memory left): the caller must then not throw.
bool PrepareExceptionState() noexcept;
// How many states are held now (by live threads, or by exceptions that outlived their thread),
// for the leak checks.
std::size_t HeldExceptionStates() noexcept;

// The state of a thread that the library is about to start, made by the thread that starts it,
// and handed to the new thread as its first step.
class NewThreadState {
public:
    NewThreadState() noexcept;
    ~NewThreadState();
    NewThreadState(const NewThreadState&) = delete;
    NewThreadState& operator=(const NewThreadState&) = delete;

    // False when none could be made: the thread must then not be started.
    bool Made() const noexcept { return state_ != nullptr; }
    // On the new thread: the state becomes the calling thread's. False when the thread's slot
    // could not be set (no memory for it); the state is then still this object's.
    bool HandToCallingThread() noexcept;

private:
    void* state_;
};
#else
// Other run-times need no preparation.
inline bool PrepareExceptionState() noexcept { return true; }

class NewThreadState {
public:
    bool Made() const noexcept { return true; }
    bool HandToCallingThread() noexcept { return true; }
};
#endif

}  // namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime
