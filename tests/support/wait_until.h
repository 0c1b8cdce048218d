#pragma once

#include <chrono>
#include <thread>

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// Asks `done` every `step` until it answers true or `timeout` has passed, and gives its last
// answer. For what a test can only poll: a child's end, a thread that lets go of a record, a
// count that settles. The limit is time, not a number of asks, so that a slow `done` (a call
// through the library, a process snapshot) does not stretch it.
template <class Predicate>
bool WaitUntil(Predicate&& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
