#pragma once

#ifndef _WIN32
#include <mutex>
#endif

namespace Korvanel::Daemon::Windows::Bridge::Result {

#ifdef _WIN32
// The registry's locks on Windows: a slim reader/writer lock, which needs no memory and cannot
// fail. A std::mutex of the POSIX thread layer that GNU toolchains use there allocates its state
// on first use and its wait event on first contention, and throws when either fails: a lock that
// must hold while memory runs out cannot be one.
class RegistryLock {
public:
    constexpr RegistryLock() noexcept = default;
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

    void lock() noexcept;
    void unlock() noexcept;

private:
    void* state_ = nullptr;  // an SRWLOCK, whose initial state is all zero
};
#else
using RegistryLock = std::mutex;
#endif

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
