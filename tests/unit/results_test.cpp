#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "failure.h"
#include "result/results.h"
#include "text.h"

namespace {

using Korvanel::Daemon::Windows::Bridge::Result::ResultRegistry;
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

}  // namespace
