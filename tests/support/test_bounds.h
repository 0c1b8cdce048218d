#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "process/clock.h"
#include "test_doubles.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// The steady clock, with the library's time bounds as the test sets them (in milliseconds).
class TestBounds final : public Process::Clock {
public:
    TestBounds(int drain, int input) : drain(drain), input(input), swap_(*this) {}

    double SteadyMilliseconds() override {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void SleepMilliseconds(int milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
    int OutputDrainMilliseconds() override { return drain; }
    int InputMilliseconds() override { return input; }

    std::atomic<int> drain;
    std::atomic<int> input;

private:
    SeamSwap<Process::Clock> swap_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
