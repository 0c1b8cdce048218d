#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <map>
#include <random>
#include <set>

#include "failure.h"
#include "result/record_pool.h"
#include "result/result_table.h"
#include "result/results.h"
#include "text.h"

namespace {

namespace RecordPool = Korvanel::Daemon::Windows::Bridge::Result::RecordPool;
using Korvanel::Daemon::Windows::Bridge::Result::RecordBlock;
using Korvanel::Daemon::Windows::Bridge::Result::RegistryLock;
using Korvanel::Daemon::Windows::Bridge::Result::Result;
using Korvanel::Daemon::Windows::Bridge::Result::ResultRegistry;
using Korvanel::Daemon::Windows::Bridge::Result::ResultTable;
using Korvanel::Daemon::Windows::Bridge::Result::SharedResult;
using Korvanel::Daemon::Windows::Bridge::Result::Value;

TEST(ResultRegistry, HandsOutIndicesFromZeroAndNeverReusesThem) {
    ResultRegistry registry;
    auto first = registry.Create();
    auto second = registry.Create();
    EXPECT_EQ(first->GetIndex(), 0u);
    EXPECT_EQ(second->GetIndex(), 1u);

    registry.Remove(0);
    EXPECT_FALSE(registry.Exists(0));
    EXPECT_EQ(registry.Get(0), nullptr);
    EXPECT_EQ(registry.Create()->GetIndex(), 2u);
    EXPECT_TRUE(registry.Exists(1));
    EXPECT_EQ(registry.Get(1), second);
}

TEST(ResultRegistry, NewResultIsEmptyAndNotAnError) {
    ResultRegistry registry;
    auto result = registry.Create();
    EXPECT_FALSE(result->IsError());
    EXPECT_FALSE(result->GetErrorMessage().has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result->GetValue()));
}

TEST(ResultRegistry, RemovingTwiceOrAnUnknownIndexIsHarmless) {
    ResultRegistry registry;
    registry.Create();
    registry.Remove(0);
    registry.Remove(0);
    registry.Remove(123456789);
    EXPECT_FALSE(registry.Exists(0));
    EXPECT_FALSE(registry.Exists(123456789));
}

TEST(ResultRegistry, ConcurrentCreatorsGetEveryIndexOnce) {
    constexpr int threads = 16;
    constexpr int perThread = 1000;
    ResultRegistry registry;
    std::vector<std::vector<std::uint64_t>> seen(threads);
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < perThread; ++i) seen[t].push_back(registry.Create()->GetIndex());
        });
    }
    go = true;
    for (auto& worker : workers) worker.join();

    std::vector<std::uint64_t> all;
    for (const auto& indices : seen) {
        EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end())) << "one creator saw indices go back";
        all.insert(all.end(), indices.begin(), indices.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i) << "gap or duplicate at " << i;
}

TEST(ResultRegistry, ResultStaysValidForAReaderWhileAnotherThreadDeletesIt) {
    ResultRegistry registry;
    constexpr int rounds = 2000;
    std::vector<std::uint64_t> indices;
    for (int i = 0; i < rounds; ++i) {
        auto result = registry.Create();
        result->SetValue(U16("a text long enough to live on the heap, not in the small buffer"));
        indices.push_back(result->GetIndex());
    }
    const auto expected = U16("\"a text long enough to live on the heap, not in the small buffer\"");
    int badReads = 0;
    std::thread reader([&] {
        for (auto index : indices) {
            if (auto result = registry.Get(index)) {
                // The removal may happen right now; the shared record must stay readable.
                if (result->GetValueAsJson() != expected) ++badReads;
            }
        }
    });
    std::thread deleter([&] {
        for (auto index : indices) registry.Remove(index);
    });
    reader.join();
    deleter.join();
    for (auto index : indices) EXPECT_FALSE(registry.Exists(index));
    EXPECT_EQ(badReads, 0);
}

// Random insertions and removals against a plain map, over few keys so that chains collide,
// through growth and shrinking.
TEST(ResultTable, AgreesWithAPlainMapThroughGrowthShrinkingAndRemovals) {
    ResultTable table;
    std::map<std::uint64_t, SharedResult> model;
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 4; ++round) {
        const std::uint64_t keys = round % 2 == 0 ? 64 : 4096;
        for (int i = 0; i < 60000; ++i) {
            const std::uint64_t key = random() % keys * (round < 2 ? 1 : 1024);  // dense keys, then a stride
            if (random() % 3 != 0) {
                if (model.count(key) != 0) continue;  // each index is added once
                const auto record = SharedResult::Make(key);
                table.Insert(record);
                model.emplace(key, record);
            } else {
                const auto taken = table.Take(key);
                const auto found = model.find(key);
                ASSERT_EQ(taken, found == model.end() ? SharedResult() : found->second) << "key " << key;
                if (found != model.end()) model.erase(found);
            }
        }
        ASSERT_EQ(table.Size(), model.size());
        for (const auto& [key, record] : model) ASSERT_EQ(table.Find(key), record) << "key " << key;
        for (std::uint64_t key = 0; key < 64; ++key) EXPECT_EQ(table.Contains(key), model.count(key) == 1);
        // Emptied, the table goes back to its smallest size.
        while (!model.empty()) {
            ASSERT_EQ(table.Take(model.begin()->first), model.begin()->second);
            model.erase(model.begin());
        }
        EXPECT_EQ(table.Size(), 0u);
        EXPECT_EQ(table.Capacity(), ResultTable::minimumCapacity);
    }
}

// A burst's tables are given back once it is deleted; what stays is found, whatever the stride.
TEST(ResultRegistry, GivesItsTablesBackAfterABurstAndKeepsWhatStays) {
    ResultRegistry registry;
    constexpr std::uint64_t burst = 200000;
    for (std::uint64_t i = 0; i < burst; ++i) ASSERT_EQ(registry.Create()->GetIndex(), i);
    const std::size_t peak = registry.Capacity();
    EXPECT_GE(peak, burst);
    for (std::uint64_t i = 0; i < burst; ++i) {
        if (i % 1024 != 0) registry.Remove(i);
    }
    EXPECT_EQ(registry.Size(), burst / 1024 + 1);
    EXPECT_LT(registry.Capacity(), peak / 64) << "the tables did not shrink";
    for (std::uint64_t i = 0; i < burst; ++i) ASSERT_EQ(registry.Exists(i), i % 1024 == 0) << i;
    for (std::uint64_t i = 0; i < burst; i += 1024) registry.Remove(i);
    EXPECT_EQ(registry.Size(), 0u);
    EXPECT_EQ(registry.Capacity(), 16 * ResultTable::minimumCapacity);
    EXPECT_EQ(registry.Create()->GetIndex(), burst);
}

// A record lives while anyone holds it, and goes with its last holder (a leak or a read after
// it went is AddressSanitizer's to find).
TEST(ResultRegistry, ARecordOutlivesItsRemovalForItsHolders) {
    ResultRegistry registry;
    auto held = registry.Create();
    held->SetValue(Value(std::u16string(u"a value that stays until the record goes")));
    registry.Remove(held->GetIndex());
    EXPECT_FALSE(registry.Exists(held->GetIndex()));
    SharedResult copy = held;
    held.reset();
    ASSERT_TRUE(copy);
    EXPECT_EQ(Narrow(*copy->GetText()), "a value that stays until the record goes");
}

// A kept block goes back to the heap it came from, whichever thread takes it next; and the pool
// hands each block out once, also to threads taking and giving at once (a block given out twice is
// a race for ThreadSanitizer, a block used after its return one for AddressSanitizer).
TEST(RecordPool, HandsEachBlockOutOnceAndKeepsItsHeap) {
    // More blocks than all slots: what the slots this thread looks at held, then fresh ones. They
    // stay out, so that those slots are empty.
    std::vector<RecordBlock> drained(2 * RecordPool::slotCount);
    for (auto& block : drained) block = RecordPool::Take();
    // Two blocks marked as of other heaps, kept and taken back: from the pool, with their marks.
    const RecordBlock given[] = {{::operator new(sizeof(Result)), 5}, {::operator new(sizeof(Result)), 9}};
    for (const auto& block : given) RecordPool::Give(block);
    const RecordBlock kept[] = {RecordPool::Take(), RecordPool::Take()};
    EXPECT_EQ(std::set<void*>({kept[0].memory, kept[1].memory}), std::set<void*>({given[0].memory, given[1].memory}))
        << "the blocks given were not kept, or one was handed out twice";
    for (const auto& block : kept) {
        EXPECT_EQ(block.home, (block.memory == given[0].memory ? given[0] : given[1]).home)
            << "a kept block lost its heap";
    }
    for (const auto& block : given) ::operator delete(block.memory);
    for (const auto& block : drained) RecordPool::Give(block);

    std::vector<std::thread> threads;
    std::atomic<int> clashes{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &clashes] {
            for (int i = 0; i < 20000; ++i) {
                const RecordBlock taken = RecordPool::Take();
                auto* block = static_cast<volatile int*>(taken.memory);
                ASSERT_NE(block, nullptr);
                block[1] = t;
                std::this_thread::yield();
                if (block[1] != t) ++clashes;
                RecordPool::Give(taken);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
