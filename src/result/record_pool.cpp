#include "result/record_pool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <new>

#include "result/record_heap.h"
#include "result/result.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KDWB_POISON(block) ASAN_POISON_MEMORY_REGION(block, sizeof(Result))
#define KDWB_UNPOISON(block) ASAN_UNPOISON_MEMORY_REGION(block, sizeof(Result))
#else
#define KDWB_POISON(block) ((void)(block))
#define KDWB_UNPOISON(block) ((void)(block))
#endif

namespace Korvanel::Daemon::Windows::Bridge::Result::RecordPool {

namespace {

// A cache line each, so that threads working in different slots do not contend for one.
struct alignas(64) Slot {
    std::atomic<void*> block{nullptr};
};

constinit std::array<Slot, slotCount> slots;

// Set by Close: from then on every block given goes back to its heap.
constinit std::atomic<bool> closed{false};

// A kept block holds no record: its first byte tells its heap instead.
void KeepHome(void* block, std::uint8_t home) noexcept { *static_cast<std::uint8_t*>(block) = home; }
std::uint8_t HomeOf(const void* block) noexcept { return *static_cast<const std::uint8_t*>(block); }

// Where a thread starts looking: its stack's address, which differs from thread to thread and
// stays put, so that a thread that creates and deletes in turn finds its own block again. It
// looks at a few slots from there, not all of them: in a burst every slot is empty while results
// are made and full while they are deleted, and a look through all of them then cost more than
// the rest of a creation or deletion.
constexpr std::size_t slotsLookedAt = 4;

std::size_t FirstSlot() noexcept {
    const int marker = 0;
    const auto address = reinterpret_cast<std::uintptr_t>(&marker) >> 16;
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> 58) % slotCount;
}

}  // namespace

RecordBlock Take() noexcept {
    const std::size_t first = FirstSlot();
    for (std::size_t i = 0; i < slotsLookedAt; ++i) {
        Slot& slot = slots[(first + i) % slotCount];
        if (slot.block.load(std::memory_order_relaxed) == nullptr) continue;
        // The acquire pairs with Give's release: the block's last use happened before.
        if (void* block = slot.block.exchange(nullptr, std::memory_order_acquire)) {
            KDWB_UNPOISON(block);
            return {block, HomeOf(block)};
        }
    }
    return RecordHeap::Allocate(sizeof(Result));
}

void Give(RecordBlock block) noexcept {
    if (block.memory == nullptr) return;
    if (closed.load(std::memory_order_acquire)) {
        RecordHeap::Free(block);
        return;
    }
    KeepHome(block.memory, block.home);
    const std::size_t first = FirstSlot();
    for (std::size_t i = 0; i < slotsLookedAt; ++i) {
        Slot& slot = slots[(first + i) % slotCount];
        if (slot.block.load(std::memory_order_relaxed) != nullptr) continue;
        void* empty = nullptr;
        KDWB_POISON(block.memory);
        if (slot.block.compare_exchange_strong(empty, block.memory, std::memory_order_release,
                                               std::memory_order_relaxed))
            return;
        KDWB_UNPOISON(block.memory);
    }
    RecordHeap::Free(block);
}

void Close() noexcept {
    closed.store(true, std::memory_order_release);
    for (Slot& slot : slots) {
        if (void* block = slot.block.exchange(nullptr, std::memory_order_acquire)) {
            KDWB_UNPOISON(block);
            RecordHeap::Free({block, HomeOf(block)});
        }
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result::RecordPool
