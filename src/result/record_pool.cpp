#include "result/record_pool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <new>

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

// Set when the library is unloaded (or the process ends): the blocks kept go back to the heap,
// and from then on so does every block given, also the records of results still in the registry,
// whose destruction may come before or after this one.
constinit std::atomic<bool> closed{false};

struct Closing {
    constexpr Closing() noexcept = default;
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
    ~Closing() {
        closed.store(true, std::memory_order_release);
        for (Slot& slot : slots) {
            if (void* block = slot.block.exchange(nullptr, std::memory_order_acquire)) {
                KDWB_UNPOISON(block);
                ::operator delete(block);
            }
        }
    }
};
constinit Closing closing;

// Where a thread starts looking: its stack's address, which differs from thread to thread and
// stays put, so that a thread that creates and deletes in turn finds its own block again.
std::size_t FirstSlot() noexcept {
    const int marker = 0;
    const auto address = reinterpret_cast<std::uintptr_t>(&marker) >> 16;
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> 58) % slotCount;
}

}  // namespace

void* Take() noexcept {
    const std::size_t first = FirstSlot();
    for (std::size_t i = 0; i < slotCount; ++i) {
        Slot& slot = slots[(first + i) % slotCount];
        if (slot.block.load(std::memory_order_relaxed) == nullptr) continue;
        // The acquire pairs with Give's release: the block's last use happened before.
        if (void* block = slot.block.exchange(nullptr, std::memory_order_acquire)) {
            KDWB_UNPOISON(block);
            return block;
        }
    }
    return ::operator new(sizeof(Result), std::nothrow);
}

void Give(void* block) noexcept {
    if (block == nullptr) return;
    if (closed.load(std::memory_order_acquire)) {
        ::operator delete(block);
        return;
    }
    const std::size_t first = FirstSlot();
    for (std::size_t i = 0; i < slotCount; ++i) {
        Slot& slot = slots[(first + i) % slotCount];
        if (slot.block.load(std::memory_order_relaxed) != nullptr) continue;
        void* empty = nullptr;
        KDWB_POISON(block);
        if (slot.block.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed))
            return;
        KDWB_UNPOISON(block);
    }
    ::operator delete(block);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result::RecordPool
