// The library's own exception state and exception memory, linked into this program as into the
// DLL: every throw of these tests, and of the whole program, goes through them.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "cxx_runtime/exception_runtime.h"
#include "meeting.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::CxxRuntime::HeldExceptionStates;

// Throws and catches as the library does, and as the run-time's state must follow: the count of
// exceptions in flight seen by a destructor that the unwinding runs, an exception thrown and
// caught inside a handler, and a rethrow through an exception_ptr (a dependent exception).
bool ThrowAndCatch() {
    struct Unwound {
        int& seen;
        ~Unwound() { seen = std::uncaught_exceptions(); }
    };
    int inFlight = -1;
    std::exception_ptr caught;
    try {
        Unwound unwound{inFlight};
        throw std::runtime_error("thrown on this thread");
    } catch (const std::runtime_error&) {
        caught = std::current_exception();
        try {
            throw std::logic_error("thrown inside the handler");
        } catch (const std::logic_error&) {
            if (std::uncaught_exceptions() != 0) return false;
        }
    }
    if (inFlight != 1 || std::uncaught_exceptions() != 0) return false;
    try {
        std::rethrow_exception(caught);
    } catch (const std::runtime_error& again) {
        return std::string_view(again.what()) == "thrown on this thread";
    }
    return false;
}

TEST(ExceptionRuntime, AThrowKeepsTheThreadsLastError) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    try {
        throw std::runtime_error("a failure after a failing system call");
    } catch (...) {}
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ExceptionRuntime, ThreadsBeyondTheReserveThrowAtOnceAndGiveTheirStatesBack) {
    EXPECT_TRUE(ThrowAndCatch());
    EXPECT_TRUE(Bridge::CxxRuntime::PrepareExceptionState());
    const std::size_t before = HeldExceptionStates();
    constexpr int threads = 1100;  // more than the reserve holds: the last ones' states are the heap's
    Bridge::Testing::Meeting meeting(threads);
    std::atomic<int> good{0};
    std::atomic<std::size_t> heldTogether{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            meeting.arrive_and_wait();  // every thread alive and holding its state
            std::size_t held = HeldExceptionStates();
            for (std::size_t seen = heldTogether.load();
                 seen < held && !heldTogether.compare_exchange_weak(seen, held);) {}
            for (int i = 0; i < 3; ++i) good += ThrowAndCatch() ? 1 : 0;
            meeting.arrive_and_wait();
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(good.load(), threads * 3);
    EXPECT_GE(heldTogether.load(), before + threads);
    EXPECT_EQ(HeldExceptionStates(), before) << "threads that ended kept their states";
}

}  // namespace
