#pragma once

#include <cstddef>
#include <cstdint>

#include "result/shared_result.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// One shard's results by index: open addressing with linear probing over a table whose size is
// a power of two. It allocates only to grow or to shrink, never throws, and a failed allocation
// leaves it as it was. It grows when three quarters of its slots are taken and shrinks once
// fewer than an eighth are, so that the table of a burst is given back when the burst is over.
// Not thread-safe: its shard's lock guards it.
class ResultTable {
public:
    constexpr ResultTable() noexcept = default;
    ResultTable(const ResultTable&) = delete;
    ResultTable& operator=(const ResultTable&) = delete;
    ~ResultTable() { delete[] slots_; }

    // Adds a holder of `record` under `key`. False when the key is taken, or when the table is
    // full and no larger one can be had.
    bool Insert(std::uint64_t key, const SharedResult& record) noexcept;
    SharedResult Find(std::uint64_t key) const noexcept;
    bool Contains(std::uint64_t key) const noexcept { return Locate(key) != nullptr; }
    // Removes the record under `key` and gives its holder; empty when the key is not there.
    SharedResult Take(std::uint64_t key) noexcept;

    std::size_t Size() const noexcept { return size_; }
    std::size_t Capacity() const noexcept { return capacity_; }

    static constexpr std::size_t minimumCapacity = 16;

private:
    struct Slot {
        std::uint64_t key = 0;
        SharedResult record;  // empty: a free slot
    };

    // The slot that holds `key`, or null.
    Slot* Locate(std::uint64_t key) const noexcept;
    // Where `key`'s probe starts: Fibonacci hashing, so that indices taken at any stride spread
    // over the whole table.
    std::size_t Home(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    // Moves every record into a new table of `capacity` slots; false (and nothing changed) when
    // it cannot be allocated.
    bool Rehash(std::size_t capacity) noexcept;
    void ShrinkIfSparse() noexcept;

    Slot* slots_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    unsigned shift_ = 64;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
