#include "boundary/exception_state.h"

#if defined(_WIN32) && defined(__GLIBCXX__)

#include <windows.h>

#include <cxxabi.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>

namespace Korvanel::Daemon::Windows::Bridge::Boundary {

namespace {

// __cxa_eh_globals of the Itanium C++ ABI, which the run-time reads and writes through the
// address that __cxa_get_globals gives: the stack of caught exceptions and the count of uncaught
// ones.
struct ExceptionGlobals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
};

// A state from the heap, for threads beyond the reserve; listed, so that an unload frees it.
struct HeapState {
    ExceptionGlobals globals;  // first, so that the state's address is the block's
    HeapState* previous;
    HeapState* next;
};

// The reserve: enough for every thread of a busy host, and no memory to find when it is needed.
constexpr std::size_t reserveSize = 1024;
ExceptionGlobals reserve[reserveSize];
std::atomic<std::uint64_t> reserveTaken[reserveSize / 64];

SRWLOCK heapGuard = SRWLOCK_INIT;
HeapState* heapStates = nullptr;

// The thread-local slot that holds each thread's state. It is made on first use rather than at
// load, since the run-time's own start-up may throw before the library's entry point runs.
std::atomic<DWORD> slot{TLS_OUT_OF_INDEXES};
std::atomic<bool> unloaded{false};
// The state of the thread that unloads the library once the slot is gone: by then no other
// thread runs the library's code.
ExceptionGlobals unloading;

DWORD Slot() noexcept {
    DWORD current = slot.load(std::memory_order_acquire);
    if (current != TLS_OUT_OF_INDEXES || unloaded.load(std::memory_order_acquire)) return current;
    const DWORD made = ::TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES) return made;
    if (slot.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
    ::TlsFree(made);  // another thread made it first
    return current;
}

bool InReserve(const ExceptionGlobals* globals) noexcept {
    return !std::less<>()(globals, std::begin(reserve)) && std::less<>()(globals, std::end(reserve));
}

// A zeroed state, from the reserve while it lasts; null when none can be had.
ExceptionGlobals* Claim() noexcept {
    for (std::size_t word = 0; word < std::size(reserveTaken); ++word) {
        std::uint64_t taken = reserveTaken[word].load(std::memory_order_relaxed);
        while (taken != ~std::uint64_t{0}) {
            const int bit = std::countr_one(taken);
            if (reserveTaken[word].compare_exchange_weak(taken, taken | (std::uint64_t{1} << bit),
                                                         std::memory_order_acquire, std::memory_order_relaxed)) {
                ExceptionGlobals* globals = &reserve[word * 64 + static_cast<std::size_t>(bit)];
                *globals = {};
                return globals;
            }
        }
    }
    auto* state = static_cast<HeapState*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(HeapState)));
    if (state == nullptr) return nullptr;
    ::AcquireSRWLockExclusive(&heapGuard);
    state->next = heapStates;
    if (heapStates != nullptr) heapStates->previous = state;
    heapStates = state;
    ::ReleaseSRWLockExclusive(&heapGuard);
    return &state->globals;
}

void Give(ExceptionGlobals* globals) noexcept {
    if (InReserve(globals)) {
        const auto at = static_cast<std::size_t>(globals - reserve);
        reserveTaken[at / 64].fetch_and(~(std::uint64_t{1} << (at % 64)), std::memory_order_release);
        return;
    }
    auto* state = reinterpret_cast<HeapState*>(globals);
    ::AcquireSRWLockExclusive(&heapGuard);
    if (state->previous != nullptr) state->previous->next = state->next;
    else heapStates = state->next;
    if (state->next != nullptr) state->next->previous = state->previous;
    ::ReleaseSRWLockExclusive(&heapGuard);
    ::HeapFree(::GetProcessHeap(), 0, state);
}

// The calling thread's state, made when it has none; null when none can be had. Keeps the
// thread's last error, which the slot's calls would otherwise clear: a throw must not change
// what a failing system call left there.
ExceptionGlobals* Current() noexcept {
    const DWORD lastError = ::GetLastError();
    ExceptionGlobals* globals = nullptr;
    const DWORD index = Slot();
    if (index != TLS_OUT_OF_INDEXES) {
        globals = static_cast<ExceptionGlobals*>(::TlsGetValue(index));
        if (globals == nullptr && (globals = Claim()) != nullptr && !::TlsSetValue(index, globals)) {
            Give(globals);
            globals = nullptr;
        }
    }
    ::SetLastError(lastError);
    return globals;
}

// Called by the loader as threads start and end and as the library is unloaded. A thread that
// starts while the library is loaded (its own stream readers among them) gets its state at
// once; every thread gives it back as it ends, after the run-time's own thread-end work, which
// comes earlier in the list of these callbacks.
void NTAPI ThreadsAndUnload(PVOID, DWORD reason, PVOID reserved) {
    switch (reason) {
        case DLL_THREAD_ATTACH:
            Current();  // one that fails is made again when the thread first needs it
            break;
        case DLL_THREAD_DETACH: {
            const DWORD index = slot.load(std::memory_order_acquire);
            if (index == TLS_OUT_OF_INDEXES) break;
            if (auto* globals = static_cast<ExceptionGlobals*>(::TlsGetValue(index))) {
                ::TlsSetValue(index, nullptr);
                Give(globals);
            }
            break;
        }
        case DLL_PROCESS_DETACH:
            // At the process's end nothing needs giving back; an unload while the process goes
            // on gives back the slot and the heap's states (the reserve goes with the image).
            if (reserved != nullptr) break;
            unloaded.store(true, std::memory_order_release);
            if (const DWORD index = slot.exchange(TLS_OUT_OF_INDEXES); index != TLS_OUT_OF_INDEXES) ::TlsFree(index);
            while (heapStates != nullptr) {
                HeapState* next = heapStates->next;
                ::HeapFree(::GetProcessHeap(), 0, heapStates);
                heapStates = next;
            }
            break;
        default:
            break;
    }
}

// The loader calls the callbacks of .CRT$XLA to .CRT$XLZ in the order of their names; the
// run-time's come before this one.
__attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK threadsAndUnloadCallback = ThreadsAndUnload;

}  // namespace

bool PrepareExceptionState() noexcept { return Current() != nullptr; }

}  // namespace Korvanel::Daemon::Windows::Bridge::Boundary

namespace __cxxabiv1 {

// The run-time's entry points to the state, in place of its own emulated thread-local one.
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept {
    using namespace Korvanel::Daemon::Windows::Bridge::Boundary;
    ExceptionGlobals* globals = Current();
    if (globals == nullptr && unloaded.load(std::memory_order_acquire)) globals = &unloading;
    // Only a thread that never entered an export, on which no state can be made (every state of
    // the reserve held by a live thread, and no memory left), gets here: there is no way on.
    if (globals == nullptr) std::abort();
    return reinterpret_cast<__cxa_eh_globals*>(globals);
}

extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept { return __cxa_get_globals(); }

}  // namespace __cxxabiv1

#endif
