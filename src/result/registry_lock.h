#pragma once

#ifdef _WIN32
#include <atomic>
#else
#include <mutex>
#endif

namespace Korvanel::Daemon::Windows::Bridge::Result {

#ifdef _WIN32
// The registry's locks on Windows: a word taken with one atomic operation, whose waiters watch it
// for a moment and then sleep on its address (WaitOnAddress). It needs no memory and cannot fail.
// A std::mutex of the POSIX thread layer that GNU toolchains use there allocates its state on
// first use and its wait event on first contention, and throws when either fails: a lock that
// must hold while memory runs out cannot be one. The system's slim lock would do as well, but
// under Wine it costs more than twice as much uncontended, which a create, read and delete, with
// four locks taken, pays four times.
class RegistryLock {
public:
    constexpr RegistryLock() noexcept = default;
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

    void lock() noexcept {
        long free = unlocked;
        if (!state_.compare_exchange_strong(free, locked, std::memory_order_acquire)) Wait();
    }
    void unlock() noexcept {
        if (state_.exchange(unlocked, std::memory_order_release) == contended) Wake();
    }

private:
    static constexpr long unlocked = 0, locked = 1, contended = 2;  // contended: locked, and a thread may sleep

    void Wait() noexcept;
    void Wake() noexcept;

    std::atomic<long> state_{unlocked};
};
#else
using RegistryLock = std::mutex;
#endif

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
