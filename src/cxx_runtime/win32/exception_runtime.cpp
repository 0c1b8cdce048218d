#include "cxx_runtime/exception_runtime.h"

#if defined(_WIN32) && defined(__GLIBCXX__)

#include <windows.h>

#include <cxxabi.h>
#include <unwind.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <new>
#include <typeinfo>

#include "cxx_runtime/win32/thread_slot.h"

namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime {

namespace {

// Blocks inside the library's image, taken and given back without a lock.
template <class Block, std::size_t count>
class Reserve {
public:
    static_assert(count % 64 == 0);

    // A zeroed block; null when every block is taken.
    Block* Take() noexcept {
        for (std::size_t word = 0; word < count / 64; ++word) {
            std::uint64_t taken = taken_[word].load(std::memory_order_relaxed);
            while (taken != ~std::uint64_t{0}) {
                const int bit = std::countr_one(taken);
                if (taken_[word].compare_exchange_weak(taken, taken | (std::uint64_t{1} << bit),
                                                       std::memory_order_acquire, std::memory_order_relaxed)) {
                    Block* block = &blocks_[word * 64 + static_cast<std::size_t>(bit)];
                    std::memset(static_cast<void*>(block), 0, sizeof(Block));
                    return block;
                }
            }
        }
        return nullptr;
    }
    bool Holds(const void* memory) const noexcept {
        const auto* at = static_cast<const unsigned char*>(memory);
        const auto* begin = reinterpret_cast<const unsigned char*>(std::begin(blocks_));
        const auto* end = reinterpret_cast<const unsigned char*>(std::end(blocks_));
        return !std::less<>()(at, begin) && std::less<>()(at, end);
    }
    std::size_t Taken() const noexcept {
        std::size_t taken = 0;
        for (const auto& word : taken_)
            taken += static_cast<std::size_t>(std::popcount(word.load(std::memory_order_relaxed)));
        return taken;
    }
    // Gives back the block that `memory`, which it holds, lies in.
    void Give(const void* memory) noexcept {
        const auto at = static_cast<std::size_t>(static_cast<const unsigned char*>(memory) -
                                                 reinterpret_cast<const unsigned char*>(blocks_)) /
                        sizeof(Block);
        taken_[at / 64].fetch_and(~(std::uint64_t{1} << (at % 64)), std::memory_order_release);
    }

private:
    Block blocks_[count];
    std::atomic<std::uint64_t> taken_[count / 64];
};

// ---- Each thread's exception state --------------------------------------------------------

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

// Enough for every thread of a busy host.
Reserve<ExceptionGlobals, 1024> stateReserve;
SRWLOCK heapGuard = SRWLOCK_INIT;
HeapState* heapStates = nullptr;

// The thread-local slot that holds each thread's state. It is made on first use rather than at
// load, since the run-time's own start-up may throw before the library's entry point runs.
constinit ThreadSlot slot;
// The state of the thread that unloads the library once the slot is gone: by then no other
// thread runs the library's code.
ExceptionGlobals unloading;

// A zeroed state, from the reserve while it lasts; null when none can be had.
ExceptionGlobals* ClaimState() noexcept {
    if (ExceptionGlobals* globals = stateReserve.Take()) return globals;
    auto* state = static_cast<HeapState*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(HeapState)));
    if (state == nullptr) return nullptr;
    ::AcquireSRWLockExclusive(&heapGuard);
    state->next = heapStates;
    if (heapStates != nullptr) heapStates->previous = state;
    heapStates = state;
    ::ReleaseSRWLockExclusive(&heapGuard);
    return &state->globals;
}

void GiveState(ExceptionGlobals* globals) noexcept {
    if (stateReserve.Holds(globals)) {
        stateReserve.Give(globals);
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
ExceptionGlobals* CurrentState() noexcept {
    auto* globals = static_cast<ExceptionGlobals*>(slot.Get());
    if (globals != nullptr || slot.Index() == TLS_OUT_OF_INDEXES) return globals;
    const DWORD lastError = ::GetLastError();
    if ((globals = ClaimState()) != nullptr && !slot.Set(globals)) {
        GiveState(globals);
        globals = nullptr;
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
            CurrentState();  // one that fails is made again when the thread first needs it
            break;
        case DLL_THREAD_DETACH: {
            if (auto* globals = static_cast<ExceptionGlobals*>(slot.Get())) {
                slot.Set(nullptr);
                GiveState(globals);
            }
            break;
        }
        case DLL_PROCESS_DETACH:
            // At the process's end nothing needs giving back; an unload while the process goes
            // on gives back the slot and the heap's states (the reserve goes with the image).
            if (reserved != nullptr) break;
            slot.Free();
            while (heapStates != nullptr) {
                HeapState* next = heapStates->next;
                ::HeapFree(::GetProcessHeap(), 0, heapStates);
                heapStates = next;
            }
            break;
        default: break;
    }
}

// The loader calls the callbacks of .CRT$XLA to .CRT$XLZ in the order of their names; the
// run-time's come before this one.
__attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK threadsAndUnloadCallback = ThreadsAndUnload;

// ---- Exception memory ---------------------------------------------------------------------

// The run-time keeps its record of a thrown object (__cxa_refcounted_exception: a reference count,
// then __cxa_exception with the unwinder's header last) right before the object, and finds it by
// subtracting its size from the object's address. Leaving more room than that before the object
// is as good; the room is a multiple of the header's alignment, so the object is aligned as well.
// The replica follows the ABI's layout, so that the room is known to suffice.
struct RecordReplica {
    int referenceCount;
    struct {
        std::type_info* exceptionType;
        void (*exceptionDestructor)(void*);
        void (*unexpectedHandler)();
        void (*terminateHandler)();
        void* nextException;
        int handlerCount;
        int handlerSwitchValue;
        const unsigned char* actionRecord;
        const unsigned char* languageSpecificData;
        void* catchTemp;
        void* adjustedPtr;
        _Unwind_Exception unwindHeader;
    } exception;
};
constexpr std::size_t recordRoom = 256;
static_assert(sizeof(RecordReplica) <= recordRoom && recordRoom % alignof(RecordReplica) == 0);

// Big enough for a record and the exceptions the library throws (a Failure, std::bad_alloc).
struct ExceptionBlock {
    alignas(16) unsigned char bytes[1024];
};
Reserve<ExceptionBlock, 64> exceptionReserve;

void* AllocateException(std::size_t size) noexcept {
    if (size <= sizeof(ExceptionBlock::bytes)) {
        if (void* memory = std::calloc(1, size)) return memory;
        if (ExceptionBlock* block = exceptionReserve.Take()) return block->bytes;
    } else if (void* memory = std::calloc(1, size)) {
        return memory;
    }
    std::terminate();  // as the run-time does when its own reserve is spent
}

void FreeException(void* memory) noexcept {
    if (exceptionReserve.Holds(memory)) exceptionReserve.Give(memory);
    else std::free(memory);
}

}  // namespace

bool PrepareExceptionState() noexcept { return CurrentState() != nullptr; }

std::size_t HeldExceptionStates() noexcept {
    std::size_t held = stateReserve.Taken();
    ::AcquireSRWLockShared(&heapGuard);
    for (const HeapState* state = heapStates; state != nullptr; state = state->next) ++held;
    ::ReleaseSRWLockShared(&heapGuard);
    return held;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime

namespace __cxxabiv1 {

using namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime;

// The run-time's entry points to the thread's state, in place of its own emulated thread-local one.
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept {
    ExceptionGlobals* globals = CurrentState();
    if (globals == nullptr && slot.Freed()) globals = &unloading;
    // Only a thread that never entered an export, on which no state can be made (every state of
    // the reserve held by a live thread, and no memory left), gets here: there is no way on.
    if (globals == nullptr) std::abort();
    return reinterpret_cast<__cxa_eh_globals*>(globals);
}

extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept { return __cxa_get_globals(); }

// The run-time's entry points to exception memory, in place of its own.
extern "C" void* __cxa_allocate_exception(std::size_t thrownSize) noexcept {
    return static_cast<unsigned char*>(AllocateException(recordRoom + thrownSize)) + recordRoom;
}

extern "C" void __cxa_free_exception(void* thrown) noexcept {
    FreeException(static_cast<unsigned char*>(thrown) - recordRoom);
}

extern "C" __cxa_dependent_exception* __cxa_allocate_dependent_exception() noexcept {
    return static_cast<__cxa_dependent_exception*>(AllocateException(recordRoom));
}

extern "C" void __cxa_free_dependent_exception(__cxa_dependent_exception* dependent) noexcept {
    FreeException(dependent);
}

}  // namespace __cxxabiv1

// The nothrow forms of operator new, which the library uses where a failure must not throw. The
// run-time's call the throwing form and catch what it throws.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (size == 0) size = 1;
    for (;;) {
        if (void* memory = std::malloc(size)) return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) return nullptr;
        try {
            handler();
        } catch (...) {
            return nullptr;
        }
    }
}

void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }

#endif
