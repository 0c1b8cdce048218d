#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cxx_runtime/lock.h"
#include "result/registry_lock.h"
#include "result/result.h"
#include "result/result_table.h"
#include "result/shared_result.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// Holds every result the host has not deleted, keyed by index, in sharded tables. A creation
// first makes its record, the one step that can fail for want of memory; only then does it take
// the next index from the counter, in one atomic step, so that indices are handed out in order
// without gaps and a failed creation uses none up; adding the record to its shard cannot fail.
// Results are shared, so a reader that has found one keeps it valid while another thread deletes
// it. Nothing here throws.
class ResultRegistry {
public:
    constexpr ResultRegistry() noexcept = default;
    ResultRegistry(const ResultRegistry&) = delete;
    ResultRegistry& operator=(const ResultRegistry&) = delete;

    // A new, empty result that is in the registry already; empty when there is no memory for it
    // (no index is then used up).
    SharedResult Create() noexcept;
    SharedResult Get(std::uint64_t index) const noexcept;
    bool Exists(std::uint64_t index) const noexcept;
    void Remove(std::uint64_t index) noexcept;
    // Removes the result only when its call has stored its outcome: until then it is no result
    // to the host, and its call still returns its handle.
    void RemoveStored(std::uint64_t index) noexcept;

    // The results held now, and the slots that their shards' tables take.
    std::size_t Size() const noexcept;
    std::size_t Capacity() const noexcept;

private:
    // A cache line each, so that threads working in different shards do not contend for one.
    static constexpr unsigned shardBits = 4;
    static constexpr std::size_t shardCount = std::size_t{1} << shardBits;
    struct alignas(64) Shard {
        mutable RegistryLock guard;
        ResultTable results{shardBits};
    };
    Shard& ShardOf(std::uint64_t index) const noexcept { return shards_[index % shardCount]; }
    // `count` of every shard's table, each read under its shard's lock.
    template <class Count>
    std::size_t SumOverShards(Count count) const noexcept {
        std::size_t sum = 0;
        for (Shard& shard : shards_) {
            CxxRuntime::Locked guard(shard.guard);
            sum += count(shard.results);
        }
        return sum;
    }

    alignas(64) std::atomic<std::uint64_t> index_{0};  // the index that the next result receives
    mutable std::array<Shard, shardCount> shards_;
};

// The library's one registry.
class Results {
public:
    Results() = delete;
    static SharedResult Create() noexcept { return Registry().Create(); }
    static SharedResult Get(std::uint64_t index) noexcept { return Registry().Get(index); }
    static bool Exists(std::uint64_t index) noexcept { return Registry().Exists(index); }
    static void Remove(std::uint64_t index) noexcept { Registry().Remove(index); }
    static void RemoveStored(std::uint64_t index) noexcept { Registry().RemoveStored(index); }

    static ResultRegistry& Registry() noexcept;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
