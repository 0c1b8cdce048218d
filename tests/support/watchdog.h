#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// Watches work that must keep moving, so that a hang (under Wine, a process start that never
// returns) ends or rescues the test instead of stalling the run until its time limit. `Watch`
// says the work has moved on to `what`; when it then does not move on within the limit,
// `stalled(what, stalls)` runs on the watchdog's own thread, with the number of stalls since the
// work last moved on (1, 2, ...), and the clock starts again. `Rest` stops the clock until the
// next `Watch`.
class Watchdog {
public:
    using Stalled = std::function<void(const std::string& what, int stalls)>;

    Watchdog(std::chrono::milliseconds limit, Stalled stalled)
        : limit_(limit), stalled_(std::move(stalled)), thread_([this] { Run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(guard_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Watch(std::string what = {}) {
        std::lock_guard lock(guard_);
        what_ = std::move(what);
        since_ = std::chrono::steady_clock::now();
        stalls_ = 0;
        watching_ = true;
    }
    void Rest() {
        std::lock_guard lock(guard_);
        watching_ = false;
    }

private:
    void Run() {
        std::unique_lock lock(guard_);
        while (!stop_) {
            changed_.wait_for(lock, std::chrono::milliseconds(100));
            if (stop_ || !watching_ || std::chrono::steady_clock::now() - since_ <= limit_) continue;
            const int stalls = ++stalls_;
            const std::string what = what_;
            // The work may move on while the rescue runs.
            lock.unlock();
            stalled_(what, stalls);
            lock.lock();
            since_ = std::chrono::steady_clock::now();
        }
    }

    const std::chrono::milliseconds limit_;
    const Stalled stalled_;
    std::mutex guard_;
    std::condition_variable changed_;
    std::string what_;
    std::chrono::steady_clock::time_point since_{};
    int stalls_ = 0;
    bool watching_ = false;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once everything above is made
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
