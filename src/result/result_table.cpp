#include "result/result_table.h"

#include <bit>
#include <new>
#include <utility>

namespace Korvanel::Daemon::Windows::Bridge::Result {

ResultTable::Slot* ResultTable::Locate(std::uint64_t key) const noexcept {
    if (capacity_ == 0) return nullptr;
    const std::size_t mask = capacity_ - 1;
    for (std::size_t at = Home(key);; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (!slot.record) return nullptr;
        if (slot.key == key) return &slot;
    }
}

bool ResultTable::Rehash(std::size_t capacity) noexcept {
    Slot* fresh = new (std::nothrow) Slot[capacity];
    if (fresh == nullptr) return false;
    const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < capacity_; ++i) {
        Slot& old = slots_[i];
        if (!old.record) continue;
        std::size_t at = static_cast<std::size_t>((old.key * 0x9E3779B97F4A7C15ULL) >> shift);
        while (fresh[at].record) at = (at + 1) & mask;
        fresh[at].key = old.key;
        fresh[at].record = std::move(old.record);
    }
    delete[] slots_;
    slots_ = fresh;
    capacity_ = capacity;
    shift_ = shift;
    return true;
}

bool ResultTable::Insert(std::uint64_t key, const SharedResult& record) noexcept {
    if (Contains(key)) return false;
    if ((size_ + 1) * 4 > capacity_ * 3) {
        // Without a larger table the present one still takes records up to seven eighths full,
        // beyond which probes grow long.
        const bool grown = Rehash(capacity_ == 0 ? minimumCapacity : capacity_ * 2);
        if (!grown && (size_ + 1) * 8 > capacity_ * 7) return false;
    }
    const std::size_t mask = capacity_ - 1;
    std::size_t at = Home(key);
    while (slots_[at].record) at = (at + 1) & mask;
    slots_[at].key = key;
    slots_[at].record = record;
    ++size_;
    return true;
}

SharedResult ResultTable::Find(std::uint64_t key) const noexcept {
    const Slot* slot = Locate(key);
    return slot != nullptr ? slot->record : SharedResult();
}

SharedResult ResultTable::Take(std::uint64_t key) noexcept {
    Slot* slot = Locate(key);
    if (slot == nullptr) return {};
    SharedResult taken = std::move(slot->record);
    // Backward-shift deletion: each later record of the cluster whose probe does not start in
    // the gap's wake moves into the gap, so that no probe stops early at a freed slot.
    const std::size_t mask = capacity_ - 1;
    std::size_t gap = static_cast<std::size_t>(slot - slots_);
    for (std::size_t at = (gap + 1) & mask; slots_[at].record; at = (at + 1) & mask) {
        const std::size_t home = Home(slots_[at].key);
        // Distances along the probe direction, wrapping at the table's end.
        if (((at - home) & mask) >= ((at - gap) & mask)) {
            slots_[gap].key = slots_[at].key;
            slots_[gap].record = std::move(slots_[at].record);
            gap = at;
        }
    }
    slots_[gap].key = 0;
    --size_;
    ShrinkIfSparse();
    return taken;
}

void ResultTable::ShrinkIfSparse() noexcept {
    if (capacity_ <= minimumCapacity || size_ * 8 >= capacity_) return;
    // Down to a table three-eighths full at most: far from both the growth and the next shrink.
    std::size_t capacity = minimumCapacity;
    while (size_ * 8 > capacity * 3) capacity *= 2;
    Rehash(capacity);  // when it fails, the larger table serves on
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
