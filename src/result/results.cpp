#include "result/results.h"

#include "result/record_heap.h"
#include "result/record_pool.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

namespace {

// The library's one registry, made before any code runs (constant initialisation): its first use
// needs neither memory nor the run-time's guard of local statics, whose own first use allocates.
// When the library is unloaded, the registry lets go of the records left in it, the record pool
// of the blocks it keeps, and only then do the record heaps go back whole (members go in the
// reverse of their order), so that no record or block is touched in a heap that has gone.
struct LibraryResults {
    struct Closing {
        constexpr Closing() noexcept = default;
        Closing(const Closing&) = delete;
        Closing& operator=(const Closing&) = delete;
        ~Closing() {
            RecordPool::Close();
            RecordHeap::Close();
        }
    } closing;
    ResultRegistry registry;
};
constinit LibraryResults library;

}  // namespace

SharedResult ResultRegistry::Create() noexcept {
    SharedResult result = SharedResult::Make(0);
    if (!result) return result;
    const std::uint64_t index = index_.fetch_add(1, std::memory_order_relaxed);
    result->index_ = index;
    Shard& shard = ShardOf(index);
    CxxRuntime::Locked guard(shard.guard);
    shard.results.Insert(result);
    return result;
}

SharedResult ResultRegistry::Get(std::uint64_t index) const noexcept {
    Shard& shard = ShardOf(index);
    CxxRuntime::Locked guard(shard.guard);
    return shard.results.Find(index);
}

bool ResultRegistry::Exists(std::uint64_t index) const noexcept {
    Shard& shard = ShardOf(index);
    CxxRuntime::Locked guard(shard.guard);
    return shard.results.Contains(index);
}

void ResultRegistry::Remove(std::uint64_t index) noexcept {
    SharedResult removed;  // released after the shard's lock
    Shard& shard = ShardOf(index);
    CxxRuntime::Locked guard(shard.guard);
    removed = shard.results.Take(index);
}

void ResultRegistry::RemoveStored(std::uint64_t index) noexcept {
    SharedResult removed;  // released after the shard's lock
    Shard& shard = ShardOf(index);
    CxxRuntime::Locked guard(shard.guard);
    removed = shard.results.Take(index, true);
}

std::size_t ResultRegistry::Size() const noexcept {
    return SumOverShards([](const ResultTable& table) { return table.Size(); });
}

std::size_t ResultRegistry::Capacity() const noexcept {
    return SumOverShards([](const ResultTable& table) { return table.Capacity(); });
}

ResultRegistry& Results::Registry() noexcept { return library.registry; }

void Result::Delete() const noexcept { Results::Remove(index_); }

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
