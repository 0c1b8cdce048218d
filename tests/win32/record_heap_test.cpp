#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <thread>
#include <vector>

#include "result/record_heap.h"

namespace {

namespace RecordHeap = Korvanel::Daemon::Windows::Bridge::Result::RecordHeap;
using Korvanel::Daemon::Windows::Bridge::Result::RecordBlock;

// Threads are dealt the record heaps in turn on their first block and keep theirs, so that as many
// threads as there are heaps each have one alone; any thread gives a block back to its heap, and
// none of it touches the thread's last error.
TEST(RecordHeap, DealsHeapsToThreadsInTurnAndTakesBlocksBackFromAnyThread) {
    std::vector<RecordBlock> blocks;
    for (int t = 0; t < RecordHeap::homeCount; ++t) {
        std::thread([&] {
            ::SetLastError(ERROR_FILE_NOT_FOUND);
            const RecordBlock first = RecordHeap::Allocate(104), second = RecordHeap::Allocate(104);
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            ASSERT_NE(first.memory, nullptr);
            ASSERT_NE(second.memory, nullptr);
            EXPECT_EQ(first.home, second.home) << "a thread changed heaps";
            blocks.push_back(first);
            blocks.push_back(second);
        }).join();
    }
    std::set<int> homes;
    for (const RecordBlock& block : blocks) homes.insert(block.home);
    EXPECT_EQ(homes.size(), static_cast<std::size_t>(RecordHeap::homeCount)) << "threads in turn shared a heap";
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    for (const RecordBlock& block : blocks) RecordHeap::Free(block);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "a block went back to another heap";
}

}  // namespace
