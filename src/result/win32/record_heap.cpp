#include "result/record_heap.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <new>

#include "cxx_runtime/win32/thread_slot.h"

namespace Korvanel::Daemon::Windows::Bridge::Result::RecordHeap {

namespace {

// Each home's heap: one of the library's own, or (RuntimeHeap) the C runtime's, from which every
// other allocation of the library comes. The first home is the runtime's: a host that makes its
// results on one thread uses no other heap than before (a heap of their own reserves a region of
// address space, which a host short of memory may need for its runtime heap's growth). The others
// are made on first use rather than at load, so that a process that makes results on few threads
// pays for few heaps; one that cannot be made is the runtime's. Plain atomics, which need no
// guard: threads that first use a heap at once agree on one of theirs (the others give theirs
// back). Null once the library's own have gone back.
HANDLE RuntimeHeap() noexcept { return INVALID_HANDLE_VALUE; }
constinit std::array<std::atomic<HANDLE>, homeCount> heaps{};

// Each thread's home, plus one (none dealt yet: null), dealt in turn. Without a slot of the
// system's, each allocation is dealt a home of its own, in turn as well.
constinit CxxRuntime::ThreadSlot homeSlot;
constinit std::atomic<unsigned> nextHome{0};

std::uint8_t HomeOfThisThread() noexcept {
    if (const auto held = reinterpret_cast<std::uintptr_t>(homeSlot.Get()); held != 0) {
        return static_cast<std::uint8_t>(held - 1);
    }
    const auto home = static_cast<std::uint8_t>(nextHome.fetch_add(1, std::memory_order_relaxed) % homeCount);
    homeSlot.Set(reinterpret_cast<void*>(std::uintptr_t{home} + 1));
    return home;
}

HANDLE HeapOf(std::uint8_t home) noexcept {
    std::atomic<HANDLE>& slot = heaps[home];
    HANDLE heap = slot.load(std::memory_order_acquire);
    if (heap != nullptr || home == 0) return home == 0 ? RuntimeHeap() : heap;
    // Growable, serialised: any thread may give back a block that another took.
    HANDLE made = ::HeapCreate(0, 0, 0);
    if (made == nullptr) made = RuntimeHeap();
    if (slot.compare_exchange_strong(heap, made, std::memory_order_acq_rel)) return made;
    if (made != RuntimeHeap()) ::HeapDestroy(made);
    return heap;
}

}  // namespace

RecordBlock Allocate(std::size_t size) noexcept {
    const std::uint8_t home = HomeOfThisThread();
    const HANDLE heap = HeapOf(home);
    return {heap == RuntimeHeap() ? ::operator new(size, std::nothrow) : ::HeapAlloc(heap, 0, size), home};
}

void Free(RecordBlock block) noexcept {
    const HANDLE heap = block.home == 0 ? RuntimeHeap() : heaps[block.home].load(std::memory_order_acquire);
    if (heap == RuntimeHeap()) ::operator delete(block.memory);
    else if (heap != nullptr) ::HeapFree(heap, 0, block.memory);
}

void Close() noexcept {
    homeSlot.Free();
    for (std::atomic<HANDLE>& slot : heaps) {
        // The runtime's heap stays, and so may still be given blocks back.
        if (slot.load(std::memory_order_acquire) == RuntimeHeap()) continue;
        if (HANDLE heap = slot.exchange(nullptr, std::memory_order_acq_rel)) ::HeapDestroy(heap);
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result::RecordHeap
