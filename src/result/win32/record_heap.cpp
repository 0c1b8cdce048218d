#include "result/record_heap.h"

#include <windows.h>

#include <array>
#include <atomic>

namespace Korvanel::Daemon::Windows::Bridge::Result::RecordHeap {

namespace {

// Made on first use rather than at load, so that a process that makes few results pays for few
// heaps; kept in plain atomics, which need no guard, so that threads that first use a heap at once
// agree on one of theirs (the others give theirs back).
constinit std::array<std::atomic<HANDLE>, homeCount> heaps{};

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

void* Allocate(std::size_t size, std::uint8_t home) noexcept { return ::HeapAlloc(HeapOf(home), 0, size); }

void Free(void* block, std::uint8_t home) noexcept {
    if (HANDLE heap = heaps[home].load(std::memory_order_acquire)) ::HeapFree(heap, 0, block);
}

void Close() noexcept {
    const HANDLE processHeap = ::GetProcessHeap();
    for (std::atomic<HANDLE>& slot : heaps) {
        // The process heap stands in for a heap that could not be made: it stays, and so may
        // still be given blocks back.
        if (slot.load(std::memory_order_acquire) == processHeap) continue;
        if (HANDLE heap = slot.exchange(nullptr, std::memory_order_acq_rel)) ::HeapDestroy(heap);
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result::RecordHeap
