#include "cxx_runtime/exception_runtime.h"

#if defined(_WIN32) && defined(__GLIBCXX__)

// The records below copy the layouts of this one release of the C++ library; another may change
// them, and a copy that no longer matches corrupts every throw. Before accepting another release,
// compare __cxa_eh_globals (eh_globals.cc) and __cxa_refcounted_exception, __cxa_exception and
// __cxa_dependent_exception (unwind-cxx.h) of its sources with ExceptionGlobals and
// RecordReplica here, then name the release below.
#if _GLIBCXX_RELEASE != 12
#error \
    "the library's exception runtime copies the exception records of libstdc++ 12; check them against this release's unwind-cxx.h and eh_globals.cc before building with it"
#endif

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

#include "cxx_runtime/lock.h"
#include "cxx_runtime/win32/thread_slot.h"

namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime {

namespace {

// Blocks inside the library's image, taken and given back without a lock: a run of up to 64
// neighbours at a time, within one word of the map.
template <class Block, std::size_t count>
class Reserve {
public:
    static_assert(count % 64 == 0);

    // The first block of `run` neighbours, uninitialised; null when no such run is free.
    Block* Take(std::size_t run = 1) noexcept {
        if (run == 0 || run > 64) return nullptr;
        const std::uint64_t mask = run == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << run) - 1;
        for (std::size_t word = 0; word < count / 64; ++word) {
            std::uint64_t taken = taken_[word].load(std::memory_order_relaxed);
            for (std::size_t shift = 0; shift + run <= 64;) {
                if ((taken & (mask << shift)) != 0) {
                    ++shift;
                    continue;
                }
                if (taken_[word].compare_exchange_weak(taken, taken | (mask << shift), std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
                    return &blocks_[word * 64 + shift];
                }
                // Another thread took or gave back meanwhile: look at this place again.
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
    // Gives back the run of `run` blocks that begins with `first`, which this reserve holds.
    void Give(const Block* first, std::size_t run = 1) noexcept {
        const auto at = static_cast<std::size_t>(first - blocks_);
        const std::uint64_t mask = run == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << run) - 1;
        taken_[at / 64].fetch_and(~(mask << (at % 64)), std::memory_order_release);
    }

private:
    Block blocks_[count]{};
    std::atomic<std::uint64_t> taken_[count / 64]{};
};

// ---- The records that the run-time keeps ---------------------------------------------------

// __cxa_eh_globals of the Itanium C++ ABI, which the run-time reads and writes through the
// address that __cxa_get_globals gives: the stack of caught exceptions and the count of uncaught
// ones.
struct ExceptionGlobals {
    void* caughtExceptions = nullptr;
    unsigned int uncaughtExceptions = 0;
};

// The run-time keeps its record of a thrown object (__cxa_refcounted_exception: a reference count,
// then __cxa_exception with the unwinder's header last) right before the object, and finds it by
// subtracting its size from the object's address. Leaving more room than that before the object
// is as good; the room is a multiple of the header's alignment, so the object is aligned as well.
// A dependent exception (__cxa_dependent_exception, made by std::rethrow_exception) has the same
// size. The replica follows the ABI's layout, so that the room is known to suffice.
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

// ---- Exception memory ---------------------------------------------------------------------

// Before the run-time's record, where each piece of exception memory came from, so that it goes
// back there: the heap, a thread's own reserve, or the shared one.
struct ThreadState;
struct Origin {
    ThreadState* owner;  // the thread whose reserve holds it; null for the heap and the shared reserve
    std::uint32_t run;   // blocks of the shared reserve; 0 for the heap and a thread's own
    std::uint32_t own;   // which of the owner's blocks
};
constexpr std::size_t originRoom = 16;
static_assert(sizeof(Origin) <= originRoom);

// One piece of reserved exception memory: the origin, the record and an object of up to
// largestOwnException bytes.
struct alignas(16) ExceptionBlock {
    unsigned char bytes[originRoom + recordRoom + largestOwnException]{};
};

constexpr std::size_t sharedBlocks = 64;
static_assert(sizeof(ExceptionBlock) * sharedBlocks >= sharedExceptionBytes);
constinit Reserve<ExceptionBlock, sharedBlocks> sharedReserve;

// ---- Each thread's state ------------------------------------------------------------------

// The run-time's record of one thread and that thread's own exception memory.
struct ThreadState {
    ExceptionGlobals globals{};  // first, so that the state's address is the record's
    // Bit i: own block i holds an exception; `alive`: the thread has not ended. Only the owner
    // takes its blocks, any thread may give one back (the last holder of an exception_ptr), and
    // whichever clears the last bit gives the state back.
    std::atomic<std::uint32_t> held{0};
    ThreadState* previous = nullptr;  // the list of the heap's states, under heapGuard
    ThreadState* next = nullptr;
    ExceptionBlock blocks[ownExceptions]{};
};
constexpr std::uint32_t alive = std::uint32_t{1} << 31;
static_assert(ownExceptions < 31);

constinit Reserve<ThreadState, statesWithoutHeap> stateReserve;
constinit Lock heapGuard;
ThreadState* heapStates = nullptr;  // under heapGuard; freed when the library is unloaded

// The thread-local slot that holds each thread's state. It is made on first use rather than at
// load, since the run-time's own start-up may throw before the library's entry point runs.
constinit ThreadSlot slot;
// The state of the thread that unloads the library once the slot is gone: by then no other
// thread runs the library's code.
ExceptionGlobals unloading;

// A state for a thread that will hold it, from the image's reserve while it lasts; null when
// none can be had.
ThreadState* ClaimState() noexcept {
    ThreadState* state = stateReserve.Take();
    if (state == nullptr) {
        state = static_cast<ThreadState*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(ThreadState)));
        if (state == nullptr) return nullptr;
        Locked held(heapGuard);
        state->previous = nullptr;
        state->next = heapStates;
        if (heapStates != nullptr) heapStates->previous = state;
        heapStates = state;
    }
    state->globals = {};
    state->held.store(alive, std::memory_order_relaxed);
    return state;
}

void GiveState(ThreadState* state) noexcept {
    if (stateReserve.Holds(state)) {
        stateReserve.Give(state);
        return;
    }
    {
        Locked held(heapGuard);
        if (state->previous != nullptr) state->previous->next = state->next;
        else heapStates = state->next;
        if (state->next != nullptr) state->next->previous = state->previous;
    }
    ::HeapFree(::GetProcessHeap(), 0, state);
}

// Clears `bits` of the state's holders; the last one out gives it back.
void LetGo(ThreadState* state, std::uint32_t bits) noexcept {
    if (state->held.fetch_and(~bits, std::memory_order_acq_rel) == bits) GiveState(state);
}

// Sets the calling thread's state; false when the slot cannot be set. Keeps the thread's last
// error, which the slot's calls would otherwise clear: a throw must not change what a failing
// system call left there.
bool Install(ThreadState* state) noexcept {
    const DWORD lastError = ::GetLastError();
    const bool set = slot.Set(state);
    ::SetLastError(lastError);
    return set;
}

ThreadState* Current() noexcept { return static_cast<ThreadState*>(slot.Get()); }

// The calling thread's state, made when it has none; null when none can be had.
ThreadState* CurrentState() noexcept {
    ThreadState* state = Current();
    if (state != nullptr || slot.Index() == TLS_OUT_OF_INDEXES) return state;
    const DWORD lastError = ::GetLastError();
    if ((state = ClaimState()) != nullptr && !Install(state)) {
        LetGo(state, alive);
        state = nullptr;
    }
    ::SetLastError(lastError);
    return state;
}

// Called by the loader as threads end and as the library is unloaded. Every thread that holds a
// state gives it back as it ends, after the run-time's own thread-end work, which comes earlier
// in the list of these callbacks. (Threads get theirs when they first need it, not as they
// start: a host thread that never calls the library holds none.)
void NTAPI ThreadsAndUnload(PVOID, DWORD reason, PVOID reserved) {
    switch (reason) {
        case DLL_THREAD_DETACH:
            if (ThreadState* state = Current()) {
                slot.Set(nullptr);
                LetGo(state, alive);
            }
            break;
        case DLL_PROCESS_DETACH:
            // At the process's end nothing needs giving back; an unload while the process goes
            // on gives back the slot and the heap's states (the reserves go with the image).
            if (reserved != nullptr) break;
            slot.Free();
            while (heapStates != nullptr) {
                ThreadState* next = heapStates->next;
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

// ---- Taking and giving exception memory ----------------------------------------------------

void* Stamped(void* memory, Origin origin) noexcept {
    std::memcpy(memory, &origin, sizeof origin);
    return static_cast<unsigned char*>(memory) + originRoom;
}

// Zeroed memory for the run-time's record and `size` bytes after it; what comes after the
// record, the run-time fills.
void* AllocateException(std::size_t size) noexcept {
    if (size <= SIZE_MAX - originRoom) {
        const std::size_t total = originRoom + size;
        if (void* memory = std::calloc(1, total)) return Stamped(memory, {nullptr, 0, 0});
        if (ThreadState* state = CurrentState(); state != nullptr && size <= recordRoom + largestOwnException) {
            std::uint32_t held = state->held.load(std::memory_order_relaxed);
            for (std::uint32_t i; (i = static_cast<std::uint32_t>(std::countr_one(held))) < ownExceptions;) {
                if (state->held.compare_exchange_weak(held, held | (std::uint32_t{1} << i), std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
                    void* memory = state->blocks[i].bytes;
                    std::memset(memory, 0, total);
                    return Stamped(memory, {state, 0, i});
                }
            }
        }
        const std::size_t run = (total + sizeof(ExceptionBlock) - 1) / sizeof(ExceptionBlock);
        if (ExceptionBlock* first = sharedReserve.Take(run)) {
            std::memset(first->bytes, 0, total);
            return Stamped(first->bytes, {nullptr, static_cast<std::uint32_t>(run), 0});
        }
    }
    std::terminate();  // as the run-time does when its own reserve is spent
}

void FreeException(void* memory) noexcept {
    void* stamp = static_cast<unsigned char*>(memory) - originRoom;
    Origin origin;
    std::memcpy(&origin, stamp, sizeof origin);
    if (origin.owner != nullptr) {
        LetGo(origin.owner, std::uint32_t{1} << origin.own);
    } else if (origin.run != 0) {
        sharedReserve.Give(static_cast<ExceptionBlock*>(stamp), origin.run);
    } else {
        std::free(stamp);
    }
}

}  // namespace

bool PrepareExceptionState() noexcept { return CurrentState() != nullptr; }

std::size_t HeldExceptionStates() noexcept {
    std::size_t held = stateReserve.Taken();
    Locked guard(heapGuard);
    for (const ThreadState* state = heapStates; state != nullptr; state = state->next) ++held;
    return held;
}

// The slot is made here too, so that the new thread only has to set it.
NewThreadState::NewThreadState() noexcept : state_(slot.Index() != TLS_OUT_OF_INDEXES ? ClaimState() : nullptr) {}

NewThreadState::~NewThreadState() {
    if (state_ != nullptr) LetGo(static_cast<ThreadState*>(state_), alive);
}

bool NewThreadState::HandToCallingThread() noexcept {
    if (state_ == nullptr) return Current() != nullptr;
    if (Current() != nullptr) return true;  // it has one already; this one is given back with the object
    if (!Install(static_cast<ThreadState*>(state_))) return false;
    state_ = nullptr;
    return true;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime

namespace __cxxabiv1 {

using namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime;

// The run-time's entry points to the thread's state, in place of its own emulated thread-local one.
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept {
    ExceptionGlobals* globals = nullptr;
    if (ThreadState* state = CurrentState()) globals = &state->globals;
    else if (slot.Freed()) globals = &unloading;
    // Only a thread that entered neither an export nor a thread of the library, on which no state
    // can be made (the image's reserve held by live threads, and no memory left), gets here:
    // there is no way on.
    if (globals == nullptr) std::abort();
    return reinterpret_cast<__cxa_eh_globals*>(globals);
}

extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept { return __cxa_get_globals(); }

// The run-time's entry points to exception memory, in place of its own.
extern "C" void* __cxa_allocate_exception(std::size_t thrownSize) noexcept {
    if (thrownSize > SIZE_MAX - recordRoom) std::terminate();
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

#endif
