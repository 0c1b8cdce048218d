#pragma once

#include <condition_variable>
#include <mutex>

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// Threads wait here until all of them have arrived, round after round. (libstdc++'s std::barrier
// waits through its atomic-wait table where there is no futex, and under Wine that can leave a
// thread asleep after its round is complete.)
class Meeting {
public:
    explicit Meeting(int count) : count_(count) {}
    Meeting(const Meeting&) = delete;
    Meeting& operator=(const Meeting&) = delete;

    void arrive_and_wait() {
        std::unique_lock lock(guard_);
        const unsigned long long round = round_;
        if (++arrived_ == count_) {
            arrived_ = 0;
            ++round_;
            everyone_.notify_all();
            return;
        }
        everyone_.wait(lock, [&] { return round_ != round; });
    }

private:
    std::mutex guard_;
    std::condition_variable everyone_;
    const int count_;
    int arrived_ = 0;
    unsigned long long round_ = 0;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
