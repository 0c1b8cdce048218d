#pragma once

#ifdef _WIN32
#include <atomic>
#else
#include "cxx_runtime/lock.h"
#endif

namespace Korvanel::Daemon::Windows::Bridge::Result {

#ifdef _WIN32
// The registry's locks on Windows: a word taken with one atomic operation, whose waiters watch it
// for a moment and then sleep on its address (WaitOnAddress). Like the library's plain lock it
// needs no memory and cannot fail, and it takes no condition. Under Wine the plain lock (the
// system's slim lock) costs three times as much uncontended, and far more among many threads,
// which a create, read and delete, with four locks taken, pays four times (result_bench measures
// both).
class RegistryLock {
public:
    constexpr RegistryLock() noexcept = default;
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

    void Acquire() noexcept {
        long free = unlocked;
        if (!state_.compare_exchange_strong(free, locked, std::memory_order_acquire)) Wait();
    }
    void Release() noexcept {
        if (state_.exchange(unlocked, std::memory_order_release) == contended) Wake();
    }

private:
    static constexpr long unlocked = 0, locked = 1, contended = 2;  // contended: locked, and a thread may sleep

    void Wait() noexcept;
    void Wake() noexcept;

    std::atomic<long> state_{unlocked};
};
#else
using RegistryLock = CxxRuntime::Lock;
#endif

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
