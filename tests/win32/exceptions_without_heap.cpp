// Exceptions in flight while the heap is gone. Run with its address space capped (the test runs it
// under a limit of Wine's host system), this program starts its threads, fills its heap until not
// even 16 bytes are left, and then, with the library's exception runtime linked in as the DLL has
// it:
//   - 65 threads each hold an exception in flight at once (a destructor that its unwinding runs
//     waits until all 65 are there);
//   - one thread holds 65 in flight at once (each unwinding runs a destructor that throws the next);
//   - one thread throws an object of 4 KiB, larger than a thread's own reserve takes;
//   - a thread's exception outlives it: taken as an exception_ptr, rethrown by another thread
//     after the first has ended, and let go there.
// Every exception must be caught where it belongs, the process must stay alive, and once the heap
// is given back every state of an ended thread must have come back.
//
// Plain Win32 and C runtime calls only: a test framework would itself fail as memory runs out.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "cxx_runtime/exception_runtime.h"

namespace {

namespace Runtime = Korvanel::Daemon::Windows::Bridge::CxxRuntime;

constexpr int inFlight = 65;

// ---- The heap, filled and given back ------------------------------------------------------

constexpr std::size_t maxBlocks = 1 << 16;
void* blocks[maxBlocks];
std::size_t blockCount = 0;

void FillHeap() {
    for (std::size_t size = std::size_t{1} << 28; size >= 16 && blockCount < maxBlocks;) {
        if (void* memory = std::malloc(size)) {
            blocks[blockCount++] = memory;
        } else {
            size /= 2;
        }
    }
}

void EmptyHeap() {
    while (blockCount > 0) std::free(blocks[--blockCount]);
}

// ---- What the threads throw -----------------------------------------------------------------

struct Marker {
    int value;
};

struct Large {
    unsigned char bytes[4096];
    int value;
};

HANDLE heapGone = nullptr;   // set once the heap is full
HANDLE keptReady = nullptr;  // set once the keeping thread has ended
HANDLE allThere = nullptr;   // set once all 65 threads have an exception in flight
HANDLE ready = nullptr;      // set once every thread is ready
LONG readyCount = 0;
constexpr LONG threadCount = inFlight + 3;
LONG there = 0;
LONG caught = 0;
int deepest = 0;  // exceptions in flight at once on the nesting thread
bool nestingCaught = false;
bool largeCaught = false;
std::exception_ptr kept;  // the ended thread's exception
bool keptRethrown = false;

// A thread's preparation while there is memory: its exception state, as an export makes it
// first, and the C run-time's data of the thread, which Wine's makes on first use and ends the
// process when it cannot (a failed calloc sets errno there).
bool Ready() {
    errno = 0;
    const bool prepared = Runtime::PrepareExceptionState();
    if (::InterlockedIncrement(&readyCount) == threadCount) ::SetEvent(ready);
    return prepared;
}

// Waits in its destructor, during the unwinding of its thread's exception, until every thread
// has one in flight.
struct Waiting {
    ~Waiting() {
        if (std::uncaught_exceptions() == 1 && ::InterlockedIncrement(&there) == inFlight) ::SetEvent(allThere);
        ::WaitForSingleObject(allThere, 60000);
    }
};

DWORD WINAPI OneInFlight(void* parameter) {
    const int value = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
    if (!Ready()) return 1;
    ::WaitForSingleObject(heapGone, INFINITE);
    try {
        Waiting waiting;
        throw Marker{value};
    } catch (const Marker& marker) {
        if (marker.value == value) ::InterlockedIncrement(&caught);
    }
    return 0;
}

// The unwinding of exception `depth` runs a destructor that throws exception `depth + 1`, and
// catches it inside, until `inFlight` are in flight at once.
struct Deeper {
    int depth;
    ~Deeper() {
        if (depth == inFlight) {
            deepest = std::uncaught_exceptions();
            return;
        }
        try {
            Deeper next{depth + 1};
            throw Marker{depth + 1};
        } catch (const Marker& marker) {
            if (marker.value != depth + 1) deepest = -1;
        }
    }
};

DWORD WINAPI ManyInFlight(void*) {
    if (!Ready()) return 1;
    ::WaitForSingleObject(heapGone, INFINITE);
    try {
        Deeper first{1};
        throw Marker{1};
    } catch (const Marker& marker) {
        nestingCaught = marker.value == 1;
    }
    try {
        Large large{};
        large.value = 7;
        throw large;
    } catch (const Large& large) {
        largeCaught = large.value == 7;
    }
    return 0;
}

DWORD WINAPI Keeping(void*) {
    if (!Ready()) return 1;
    ::WaitForSingleObject(heapGone, INFINITE);
    try {
        throw Marker{99};
    } catch (const Marker&) {
        kept = std::current_exception();
    }
    return 0;
}

DWORD WINAPI Rethrowing(void*) {
    if (!Ready()) return 1;
    ::WaitForSingleObject(keptReady, INFINITE);
    try {
        std::rethrow_exception(kept);
    } catch (const Marker& marker) {
        keptRethrown = marker.value == 99;
    }
    kept = nullptr;  // the last holder: the ended thread's reserve gets its block back
    return 0;
}

HANDLE Start(LPTHREAD_START_ROUTINE routine, void* parameter, SIZE_T stack = 0) {
    return ::CreateThread(nullptr, stack, routine, parameter, stack != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0,
                          nullptr);
}

bool Join(HANDLE thread) {
    DWORD code = 1;
    const bool ended = ::WaitForSingleObject(thread, 120000) == WAIT_OBJECT_0 && ::GetExitCodeThread(thread, &code);
    ::CloseHandle(thread);
    return ended && code == 0;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // printing must not need a buffer from the heap
    if (!Runtime::PrepareExceptionState()) return 2;
    const std::size_t before = Runtime::HeldExceptionStates();
    heapGone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    keptReady = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    allThere = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

    // Every thread is started before the heap is filled: a new thread needs memory.
    HANDLE one[inFlight];
    for (int t = 0; t < inFlight; ++t) one[t] = Start(OneInFlight, reinterpret_cast<void*>(static_cast<INT_PTR>(t)));
    HANDLE many = Start(ManyInFlight, nullptr, 64 << 20);  // room for 65 unwindings, one inside the other
    HANDLE keeping = Start(Keeping, nullptr);
    HANDLE rethrowing = Start(Rethrowing, nullptr);
    ::WaitForSingleObject(ready, 60000);

    FillHeap();
    void* volatile probe = std::malloc(16);  // kept, so that the compiler cannot assume it succeeds
    const bool filled = probe == nullptr;
    std::free(probe);
    std::printf("heap filled: %zu blocks; a 16-byte allocation %s\n", blockCount, filled ? "fails" : "succeeds");
    ::SetEvent(heapGone);

    bool joined = true;
    for (HANDLE thread : one) joined = Join(thread) && joined;
    joined = Join(many) && joined;
    joined = Join(keeping) && joined;
    ::SetEvent(keptReady);
    joined = Join(rethrowing) && joined;

    EmptyHeap();
    const std::size_t after = Runtime::HeldExceptionStates();
    std::printf(
        "with the heap gone: %ld of %d threads had one in flight at once, %ld caught it; one thread had %d in "
        "flight at once (caught: %s); 4 KiB object caught: %s; exception of an ended thread rethrown: %s; states "
        "held before %zu, after %zu\n",
        there, inFlight, caught, deepest, nestingCaught ? "yes" : "no", largeCaught ? "yes" : "no",
        keptRethrown ? "yes" : "no", before, after);
    const bool passed = filled && joined && there == inFlight && caught == inFlight && deepest == inFlight &&
                        nestingCaught && largeCaught && keptRethrown && after == before;
    std::printf(passed ? "exceptions without heap: host alive\n" : "FAILED\n");
    return passed ? 0 : 1;
}
