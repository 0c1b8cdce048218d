#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "library.h"

namespace {

TEST(Results, AFreshLoadHandsOutZeroThenOne) {
    EXPECT_EQ(firstHandle, 0u);
    EXPECT_EQ(secondHandle, 1u);
}

TEST(Results, ElevationReadsThroughEveryAccessor) {
    const auto& dll = Dll();
    const auto handle = dll.isRunningWithElevatedPermissions();
    ASSERT_EQ(dll.resultExists(handle), 1);
    EXPECT_EQ(dll.resultIsError(handle), 0);
    EXPECT_EQ(TakeText(dll.getResultErrorMessage(handle)), "<null>");
    // Wine runs programs as an elevated administrator.
    EXPECT_EQ(dll.getResultValueAsBoolean(handle), 1);
    EXPECT_EQ(TakeText(dll.getResultValueAsString(handle)), "True");
    EXPECT_EQ(TakeText(dll.getResultValueAsJson(handle)), "true");
    EXPECT_EQ(dll.getResultValueAsInteger(handle), 1);
    EXPECT_EQ(dll.getResultValueAsLong(handle), 1);
    EXPECT_EQ(dll.getResultValueAsDouble(handle), 1.0);
    // Reading never changes the result.
    EXPECT_EQ(TakeText(dll.getResultValueAsJson(handle)), "true");
    dll.deleteResult(handle);
    EXPECT_EQ(dll.resultExists(handle), 0);
}

TEST(Results, DeadAndNeverIssuedHandlesReadAsNothing) {
    const auto& dll = Dll();
    const auto deleted = dll.isRunningWithElevatedPermissions();
    dll.deleteResult(deleted);
    dll.deleteResult(deleted);  // twice is harmless
    for (std::uint64_t handle : {deleted, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(handle);
        dll.deleteResult(handle);
        EXPECT_EQ(dll.resultExists(handle), 0);
        EXPECT_EQ(dll.resultIsError(handle), 0);
        EXPECT_EQ(dll.getResultErrorMessage(handle), nullptr);
        EXPECT_EQ(dll.getResultValueAsString(handle), nullptr);
        EXPECT_EQ(dll.getResultValueAsJson(handle), nullptr);
        EXPECT_EQ(dll.getResultValueAsBoolean(handle), 0);
        EXPECT_EQ(dll.getResultValueAsInteger(handle), 0);
        EXPECT_EQ(dll.getResultValueAsLong(handle), 0);
        EXPECT_EQ(dll.getResultValueAsDouble(handle), 0.0);
    }
    // A later call never reuses the deleted handle.
    const auto next = dll.isRunningWithElevatedPermissions();
    EXPECT_GT(next, deleted);
    dll.deleteResult(next);
}

// What an export returns when not even its result could be made is never a handle, and a host
// that only asks resultIsError must still see a failure.
TEST(Results, NoResultReadsAsAnErrorWithAMessage) {
    const auto& dll = Dll();
    dll.deleteResult(KDWB_NO_RESULT);
    EXPECT_EQ(dll.resultExists(KDWB_NO_RESULT), 0);
    EXPECT_EQ(dll.resultIsError(KDWB_NO_RESULT), 1);
    EXPECT_EQ(TakeText(dll.getResultErrorMessage(KDWB_NO_RESULT)), "The call could not create its result");
    EXPECT_EQ(dll.getResultValueAsString(KDWB_NO_RESULT), nullptr);
    EXPECT_EQ(dll.getResultValueAsJson(KDWB_NO_RESULT), nullptr);
    EXPECT_EQ(dll.getResultValueAsInteger(KDWB_NO_RESULT), 0);
}

TEST(Results, ManyHostThreadsCallAtOnce) {
    const auto& dll = Dll();
    constexpr int threads = 8, calls = 200;
    std::vector<std::vector<std::uint64_t>> handles(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                const auto handle = dll.isRunningWithElevatedPermissions();
                if (dll.getResultValueAsBoolean(handle) == 1) handles[t].push_back(handle);
                dll.deleteResult(handle);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    std::vector<std::uint64_t> all;
    for (const auto& list : handles) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * calls));
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a handle was handed out twice";
}

}  // namespace
