#pragma once

#include <cstddef>
#include <cstdint>

#include "result/shared_result.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// One shard's results by index: a hash table whose chains run through the records themselves, so
// that adding a record needs no memory and cannot fail. The bucket array starts inside the table;
// it is replaced by a larger one from the heap once there are more records than buckets, and
// shrinks again once they fall below an eighth (back inside the table at the smallest size), so
// that the buckets of a burst are given back when the burst is over. An array that cannot be
// allocated leaves the present one in place, with longer chains.
// Not thread-safe: its shard's lock guards it.
class ResultTable {
public:
    // The keys of one table share their lowest `keyShift` bits (a shard's, when the registry
    // deals indices out by their remainder): they tell no keys apart, so buckets are chosen by
    // the bits above.
    constexpr explicit ResultTable(unsigned keyShift = 0) noexcept : keyShift_(keyShift) {}
    ResultTable(const ResultTable&) = delete;
    ResultTable& operator=(const ResultTable&) = delete;
    ~ResultTable();

    // Adds `record` under its index, taking over one hold of it. Indices are unique: the registry
    // hands each out once.
    void Insert(SharedResult record) noexcept;
    SharedResult Find(std::uint64_t key) const noexcept;
    bool Contains(std::uint64_t key) const noexcept { return Locate(key) != nullptr; }
    // Removes the record under `key` and gives its hold; empty when the key is not there, or
    // with `onlyStored` when its call has not stored its outcome yet (it stays).
    SharedResult Take(std::uint64_t key, bool onlyStored = false) noexcept;

    std::size_t Size() const noexcept { return size_; }
    std::size_t Capacity() const noexcept { return bucketCount_; }

    static constexpr std::size_t minimumCapacity = 16;

private:
    Result** Buckets() const noexcept {
        return heapBuckets_ != nullptr ? heapBuckets_ : const_cast<Result**>(inlineBuckets_);
    }
    // The link that points at `key`'s record (a bucket or a record's next), or null.
    Result** Locate(std::uint64_t key) const noexcept;
    // Where `key` chains among 2^bits buckets. Indices are handed out in order, so a burst's keys
    // are a run of consecutive numbers: their low bits choose the bucket, so that neighbours sit
    // in neighbouring buckets and a table of millions is written and read in order (chosen at
    // random, each call met a cache miss there, which was most of a deletion's time). The bits
    // above are mixed in (Fibonacci hashing), so that keys taken at a stride, whose low bits are
    // all alike, still spread over all buckets.
    static std::size_t BucketOf(std::uint64_t key, unsigned keyShift, unsigned bits) noexcept {
        const std::uint64_t local = key >> keyShift;
        const std::uint64_t above = (local >> bits) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>((local ^ (above >> (64 - bits))) & ((std::uint64_t{1} << bits) - 1));
    }
    std::size_t BucketOf(std::uint64_t key) const noexcept { return BucketOf(key, keyShift_, bits_); }
    // Moves every record to `count` buckets; false (and nothing changed) when they cannot be had.
    bool Rehash(std::size_t count) noexcept;

    Result* inlineBuckets_[minimumCapacity] = {};
    Result** heapBuckets_ = nullptr;
    std::size_t bucketCount_ = minimumCapacity;
    std::size_t size_ = 0;
    unsigned bits_ = 4;  // log2(bucketCount_)
    unsigned keyShift_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
