#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <memory_resource>
#include <unordered_map>

#include "result/result.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// Holds every result the host has not deleted, keyed by index. Creation is serialised by one
// lock so that indices are handed out in order without gaps; lookups and removals go to a
// sharded map without that lock. Results are shared, so a reader that has found one keeps it
// valid while another thread deletes it.
class ResultRegistry {
public:
    std::shared_ptr<Result> Create();
    std::shared_ptr<Result> Get(std::uint64_t index) const;
    bool Exists(std::uint64_t index) const;
    void Remove(std::uint64_t index) noexcept;

private:
    // Each shard's map takes its nodes from a pool of its own, guarded by the shard's lock, so a
    // result costs one heap allocation (the shared record) rather than two.
    struct Shard {
        mutable std::mutex guard;
        std::pmr::unsynchronized_pool_resource nodes;
        std::pmr::unordered_map<std::uint64_t, std::shared_ptr<Result>> results{&nodes};
    };
    static constexpr std::size_t shardCount = 16;
    Shard& ShardOf(std::uint64_t index) const noexcept { return shards_[index % shardCount]; }
    void IncrementIndex() noexcept { ++index_; }

    std::mutex createGuard_;
    std::uint64_t index_ = 0;
    mutable std::array<Shard, shardCount> shards_;
};

// The library's one registry.
class Results {
public:
    Results() = delete;
    static std::shared_ptr<Result> Create() { return Registry().Create(); }
    static std::shared_ptr<Result> Get(std::uint64_t index) { return Registry().Get(index); }
    static bool Exists(std::uint64_t index) { return Registry().Exists(index); }
    static void Remove(std::uint64_t index) noexcept { Registry().Remove(index); }

private:
    static ResultRegistry& Registry();
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
