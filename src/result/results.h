#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "result/registry_lock.h"
#include "result/result.h"
#include "result/result_table.h"
#include "result/shared_result.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// Holds every result the host has not deleted, keyed by index. Creation is serialised by one
// lock so that indices are handed out in order without gaps; lookups and removals go to a
// sharded table without that lock. Results are shared, so a reader that has found one keeps it
// valid while another thread deletes it. Nothing here throws: a creation that finds no memory
// gives no result and leaves the registry as it was.
class ResultRegistry {
public:
    constexpr ResultRegistry() noexcept = default;
    ResultRegistry(const ResultRegistry&) = delete;
    ResultRegistry& operator=(const ResultRegistry&) = delete;

    // A new, empty result that is in the registry already; empty when there is no memory for it
    // (the index is then not used up).
    SharedResult Create() noexcept;
    SharedResult Get(std::uint64_t index) const noexcept;
    bool Exists(std::uint64_t index) const noexcept;
    void Remove(std::uint64_t index) noexcept;

    // The results held now, and the slots that their shards' tables take.
    std::size_t Size() const noexcept;
    std::size_t Capacity() const noexcept;

private:
    struct Shard {
        mutable RegistryLock guard;
        ResultTable results;
    };
    static constexpr std::size_t shardCount = 16;
    Shard& ShardOf(std::uint64_t index) const noexcept { return shards_[index % shardCount]; }
    void IncrementIndex() noexcept { ++index_; }

    RegistryLock createGuard_;
    std::uint64_t index_ = 0;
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

    static ResultRegistry& Registry() noexcept;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
