#pragma once

// Leak checks with the handle census: a count taken once the process's handles stop moving, and
// a warm-up that makes the process's lazily created lock objects before a check counts.

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "handle_census.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// The handle count once it stops moving: threads that let go of the last records of a test are
// still ending a moment after it.
inline std::size_t SteadyHandleCount() {
    std::size_t count = CountOwnHandles();
    for (int same = 0, i = 0; same < 4 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t now = CountOwnHandles();
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

// The thread library makes a kernel event for a mutex the first time two threads meet on it and
// keeps it for the mutex's life; for a process-wide mutex (of the thread library itself, the
// child registry, the start lock, the result registry's shards) that is the life of the process.
// Such an event is no leak, but a check that counts across its birth sees one handle more. This
// runs `work` (calls that make results, say) from many threads at once, so that they meet on
// every process-wide lock before the count is taken.
template <class Work>
void MeetOnProcessWideLocks(Work work, int threads = 8, int calls = 5000) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < calls; ++i) work();
        });
    }
    for (auto& worker : workers) worker.join();
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
