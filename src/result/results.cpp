#include "result/results.h"

#include "ascii_text.h"
#include "failure.h"
#include <string>

namespace Korvanel::Daemon::Windows::Bridge::Result {

std::shared_ptr<Result> ResultRegistry::Create() {
    std::lock_guard creating(createGuard_);
    auto result = std::make_shared<Result>(index_);
    Shard& shard = ShardOf(index_);
    bool added = false;
    {
        std::lock_guard guard(shard.guard);
        added = shard.results.emplace(index_, result).second;
    }
    if (!added) {
        std::u16string message = u"Could not add result with index ";
        AppendDecimal(message, index_);
        throw Failure(std::move(message));
    }
    IncrementIndex();
    return result;
}

std::shared_ptr<Result> ResultRegistry::Get(std::uint64_t index) const {
    Shard& shard = ShardOf(index);
    std::lock_guard guard(shard.guard);
    auto found = shard.results.find(index);
    return found == shard.results.end() ? nullptr : found->second;
}

bool ResultRegistry::Exists(std::uint64_t index) const {
    Shard& shard = ShardOf(index);
    std::lock_guard guard(shard.guard);
    return shard.results.count(index) != 0;
}

void ResultRegistry::Remove(std::uint64_t index) noexcept {
    std::shared_ptr<Result> removed;  // released after the shard's lock
    Shard& shard = ShardOf(index);
    std::lock_guard guard(shard.guard);
    auto found = shard.results.find(index);
    if (found == shard.results.end()) return;
    removed = std::move(found->second);
    shard.results.erase(found);
}

ResultRegistry& Results::Registry() {
    static ResultRegistry registry;
    return registry;
}

void Result::Delete() const noexcept { Results::Remove(index_); }

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
