#include "result/record_heap.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "win32/thread_slot.h"

namespace Korvanel::Daemon::Windows::Bridge::Result::RecordHeap {

namespace {

// Made on first use rather than at load, so that a process that makes results on few threads
// pays for few heaps; kept in plain atomics, which need no guard, so that threads that first use
// a heap at once agree on one of theirs (the others give theirs back).
constinit std::array<std::atomic<HANDLE>, homeCount> heaps{};

// Each thread's home, plus one (none dealt yet: null), dealt in turn. Without a slot of the
// system's, each allocation is dealt a home of its own, in turn as well.
constinit Win32::ThreadSlot homeSlot;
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
    if (heap != nullptr) return heap;
    // Growable, serialised: any thread may give back a block that another took. Without memory
    // for a heap, the blocks of this home come from the process heap for good.
    HANDLE made = ::HeapCreate(0, 0, 0);
    if (made == nullptr) made = ::GetProcessHeap();
    if (slot.compare_exchange_strong(heap, made, std::memory_order_acq_rel)) return made;
    if (made != ::GetProcessHeap()) ::HeapDestroy(made);
    return heap;
}

}  // namespace

RecordBlock Allocate(std::size_t size) noexcept {
    const std::uint8_t home = HomeOfThisThread();
    return {::HeapAlloc(HeapOf(home), 0, size), home};
}

void Free(RecordBlock block) noexcept {
    if (HANDLE heap = heaps[block.home].load(std::memory_order_acquire)) ::HeapFree(heap, 0, block.memory);
}

void Close() noexcept {
    homeSlot.Free();
    const HANDLE processHeap = ::GetProcessHeap();
    for (std::atomic<HANDLE>& slot : heaps) {
        // The process heap stands in for a heap that could not be made: it stays, and so may
        // still be given blocks back.
        if (slot.load(std::memory_order_acquire) == processHeap) continue;
        if (HANDLE heap = slot.exchange(nullptr, std::memory_order_acq_rel)) ::HeapDestroy(heap);
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result::RecordHeap
