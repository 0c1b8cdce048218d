#pragma once

#include <chrono>

#include "cxx_runtime/lock.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// A one-shot event: set once, waited for with a time limit.
class Completion {
public:
    void Set() noexcept {
        // Woken under the lock: a waiter that returns may destroy the event at once.
        CxxRuntime::Locked lock(guard_);
        done_ = true;
        changed_.WakeAll();
    }
    // True when it was set within `limit`.
    bool WaitFor(std::chrono::milliseconds limit) noexcept {
        CxxRuntime::Locked lock(guard_);
        return changed_.WaitFor(guard_, limit, [this] { return done_; });
    }
    void Wait() noexcept {
        CxxRuntime::Locked lock(guard_);
        changed_.Wait(guard_, [this] { return done_; });
    }
    bool IsSet() noexcept {
        CxxRuntime::Locked lock(guard_);
        return done_;
    }

private:
    CxxRuntime::Lock guard_;
    CxxRuntime::Condition changed_;
    bool done_ = false;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
