#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// A one-shot event: set once, waited for with a time limit.
class Completion {
public:
    void Set() {
        // Notified under the lock: a waiter that returns may destroy the event at once.
        std::lock_guard lock(guard_);
        done_ = true;
        changed_.notify_all();
    }
    // True when it was set within `limit`.
    bool WaitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(guard_);
        return changed_.wait_for(lock, limit, [this] { return done_; });
    }
    void Wait() {
        std::unique_lock lock(guard_);
        changed_.wait(lock, [this] { return done_; });
    }
    bool IsSet() {
        std::lock_guard lock(guard_);
        return done_;
    }

private:
    std::mutex guard_;
    std::condition_variable changed_;
    bool done_ = false;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
