// The library's locks and its condition, natively (under the sanitizers, over POSIX's mutex and
// condition) and under Wine (over the system's slim lock and condition variable; the registry's
// shard lock over a word of its own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "cxx_runtime/lock.h"
#include "result/registry_lock.h"

namespace {

using Korvanel::Daemon::Windows::Bridge::CxxRuntime::Condition;
using Korvanel::Daemon::Windows::Bridge::CxxRuntime::Lock;
using Korvanel::Daemon::Windows::Bridge::CxxRuntime::Locked;
using Korvanel::Daemon::Windows::Bridge::Result::RegistryLock;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Constant-initialised, as the library's locks at namespace scope are: usable before any
// constructor has run.
template <class Tested>
constinit Tested early;

template <class Tested>
class Locks : public ::testing::Test {};
#ifdef _WIN32
using Kinds = ::testing::Types<Lock, RegistryLock>;
#else
using Kinds = ::testing::Types<Lock>;  // the registry's is the plain one here
#endif
TYPED_TEST_SUITE(Locks, Kinds);

// Short holds, and now and then a long one, which sends the waiters to sleep and must wake them
// all in turn. An unguarded update lost, or a waiter never woken, shows here.
TYPED_TEST(Locks, ExcludeAndWakeEveryWaiter) {
    TypeParam& lock = early<TypeParam>;
    long long counter = 0;  // guarded by `lock` alone
    constexpr int threadCount = 16, rounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                Locked held(lock);
                const long long seen = counter;
                if (i % 4000 == t) std::this_thread::sleep_for(milliseconds(2));
                counter = seen + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, static_cast<long long>(threadCount) * rounds);
}

// Many waiters on one condition, each for its own turn: every wake reaches the waiter whose turn
// it is (a lost wake would leave its wait to end by its limit), and the waits give the lock up.
TEST(Condition, EveryWaiterWakesForItsTurn) {
    Lock lock;
    Condition changed;
    int turn = 0;  // guarded by `lock`
    constexpr int waiters = 12, rounds = 200;
    std::atomic<int> missed{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) {
                Locked held(lock);
                if (!changed.WaitFor(lock, std::chrono::seconds(20), [&] { return turn % waiters == w; })) ++missed;
                ++turn;
                changed.WakeAll();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(turn, waiters * rounds);
}

TEST(Condition, WakeOneWakesAWaiter) {
    Lock lock;
    Condition changed;
    bool set = false;
    std::thread waiter([&] {
        Locked held(lock);
        changed.Wait(lock, [&] { return set; });
    });
    std::this_thread::sleep_for(milliseconds(20));  // most often asleep by now; the test holds either way
    {
        Locked held(lock);
        set = true;
        changed.WakeOne();
    }
    waiter.join();
}

// A wait with nothing to wake it lasts its limit, never less (rounded up to whole milliseconds,
// so that a limit below one does not spin), and gives the lock back held.
TEST(Condition, AWaitWithoutAWakeEndsAtItsLimit) {
    Lock lock;
    Condition never;
    lock.Acquire();
    for (const auto limit : {std::chrono::nanoseconds(milliseconds(30)), std::chrono::nanoseconds(300)}) {
        const auto start = Clock::now();
        EXPECT_FALSE(never.WaitFor(lock, limit, [] { return false; }));
        EXPECT_GE(Clock::now() - start, limit);
    }
#ifdef _WIN32
    // A timeout is no failure of the caller's: the thread's last error stays as it was.
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(never.WaitFor(lock, milliseconds(1)));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
#endif
    // The lock is held again: another thread cannot take it until this one lets go.
    std::atomic<bool> taken{false};
    std::thread other([&] {
        Locked again(lock);
        taken = true;
    });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(taken.load());
    lock.Release();
    other.join();
    EXPECT_TRUE(taken.load());
}

}  // namespace
