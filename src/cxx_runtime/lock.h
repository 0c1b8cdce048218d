#pragma once

// The library's one lock and one condition. Neither needs memory, neither can fail, and both are
// constant-initialised, so that a lock may be taken on any path, a noexcept one or one that runs
// while memory is gone, and a lock at namespace scope is ready before any code runs. The
// toolchain's std::mutex and std::condition_variable are not: on Windows they make their system
// object on first use and throw when they cannot.
//
// On Windows they are the system's slim reader/writer lock (taken exclusively) and condition
// variable; elsewhere, where only the core's tests run, POSIX's statically initialised mutex and
// condition, which the sanitizers understand.
#include <chrono>

#ifndef _WIN32
#include <pthread.h>
#include <time.h>
#endif

namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime {

class Lock {
public:
    constexpr Lock() noexcept = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

#ifdef _WIN32
    void Acquire() noexcept;
    void Release() noexcept;
#else
    void Acquire() noexcept { pthread_mutex_lock(&mutex_); }
    void Release() noexcept { pthread_mutex_unlock(&mutex_); }
#endif

private:
    friend class Condition;
#ifdef _WIN32
    void* state_ = nullptr;  // an SRWLOCK, whose SRWLOCK_INIT is all zero
#else
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// Holds a lock (this one, or another of the library's that cannot fail) for its scope; one made
// with null holds none (a lock that only some platforms need).
template <class Lockable = Lock>
class Locked {
public:
    explicit Locked(Lockable& lock) noexcept : Locked(&lock) {}
    explicit Locked(Lockable* lock) noexcept : lock_(lock) {
        if (lock_ != nullptr) lock_->Acquire();
    }
    ~Locked() {
        if (lock_ != nullptr) lock_->Release();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Lockable* const lock_;
};

// Waits for a change that another thread makes under `lock` and announces with Wake. A wait may
// also end without a wake, so that a waiter checks what it waits for again.
class Condition {
public:
    constexpr Condition() noexcept = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
#ifndef _WIN32
    ~Condition() { pthread_cond_destroy(&condition_); }
#endif

    // Called with `lock` held, which is given up for the wait and held again on return.
    void Wait(Lock& lock) noexcept;
    // The same for at most `limit` (rounded up to whole milliseconds); false when it passed.
    bool WaitFor(Lock& lock, std::chrono::nanoseconds limit) noexcept;

    // Waits until `done()` holds.
    template <class Predicate>
    void Wait(Lock& lock, Predicate done) {
        while (!done()) Wait(lock);
    }
    // Waits until `done()` holds or `limit` has passed; gives `done()`.
    template <class Predicate>
    bool WaitFor(Lock& lock, std::chrono::nanoseconds limit, Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) return false;
            WaitFor(lock, left);
        }
        return true;
    }

    void WakeOne() noexcept;
    void WakeAll() noexcept;

private:
#ifdef _WIN32
    void* state_ = nullptr;  // a CONDITION_VARIABLE, whose CONDITION_VARIABLE_INIT is all zero
#else
    pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
#endif
};

#ifndef _WIN32
inline void Condition::Wait(Lock& lock) noexcept { pthread_cond_wait(&condition_, &lock.mutex_); }

inline bool Condition::WaitFor(Lock& lock, std::chrono::nanoseconds limit) noexcept {
    if (limit <= limit.zero()) return false;
    // Against the monotonic clock, which the steady clock reads, so that a change of the
    // calendar time neither ends the wait early nor makes it longer.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto whole = std::chrono::ceil<std::chrono::milliseconds>(limit);
    const long long nanoseconds = deadline.tv_nsec + std::chrono::nanoseconds(whole % std::chrono::seconds(1)).count();
    deadline.tv_sec +=
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(whole).count() + nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return pthread_cond_clockwait(&condition_, &lock.mutex_, CLOCK_MONOTONIC, &deadline) == 0;
}

inline void Condition::WakeOne() noexcept { pthread_cond_signal(&condition_); }
inline void Condition::WakeAll() noexcept { pthread_cond_broadcast(&condition_); }
#endif

}  // namespace Korvanel::Daemon::Windows::Bridge::CxxRuntime
