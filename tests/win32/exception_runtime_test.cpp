// The library's own exception state and exception memory, linked into this program as into the
// DLL: every throw of these tests, and of the whole program, goes through them.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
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
    constexpr int threads = 1100;  // more than the image's reserve holds: the last ones' states are the heap's
    Bridge::Testing::Meeting meeting(threads);
    std::atomic<int> good{0}, prepared{0};
    std::atomic<std::size_t> heldTogether{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            prepared += Bridge::CxxRuntime::PrepareExceptionState() ? 1 : 0;  // as an export does first
            meeting.arrive_and_wait();  // every thread alive and holding its state
            std::size_t held = HeldExceptionStates();
            for (std::size_t seen = heldTogether.load();
                 seen < held && !heldTogether.compare_exchange_weak(seen, held);) {}
            for (int i = 0; i < 3; ++i) good += ThrowAndCatch() ? 1 : 0;
            meeting.arrive_and_wait();
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(prepared.load(), threads);
    EXPECT_EQ(good.load(), threads * 3);
    EXPECT_GE(heldTogether.load(), before + threads);
    EXPECT_EQ(HeldExceptionStates(), before) << "threads that ended kept their states";
}

// Exceptions inside exceptions: a chain made by throw_with_nested, taken apart again by
// rethrow_if_nested, each handler seeing only its own exception in flight.
TEST(ExceptionRuntime, NestedExceptionsComeApartInTheirOrder) {
    const auto chain = [] {
        try {
            try {
                throw std::runtime_error("innermost");
            } catch (...) {
                std::throw_with_nested(std::logic_error("middle"));
            }
        } catch (...) {
            std::throw_with_nested(std::invalid_argument("outermost"));
        }
    };
    std::vector<std::string> seen;
    const std::function<void(const std::exception&)> walk = [&](const std::exception& failure) {
        seen.emplace_back(failure.what());
        EXPECT_EQ(std::uncaught_exceptions(), 0);
        try {
            std::rethrow_if_nested(failure);
        } catch (const std::exception& inner) {
            walk(inner);
        }
    };
    try {
        chain();
    } catch (const std::exception& outer) {
        walk(outer);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"outermost", "middle", "innermost"}));
    EXPECT_EQ(std::current_exception(), nullptr);
}

// An exception caught on one thread and kept, rethrown on another after its thread has ended,
// and let go there: one object, destroyed once, and the ended thread's state given back with it.
TEST(ExceptionRuntime, AnExceptionTakenAcrossThreadsOutlivesItsThread) {
    struct Counted {
        int value;
        std::atomic<int>* destroyed;
        ~Counted() { ++*destroyed; }
    };
    std::atomic<int> destroyed{0};
    ASSERT_TRUE(Bridge::CxxRuntime::PrepareExceptionState());
    const std::size_t before = HeldExceptionStates();
    std::exception_ptr kept;
    std::thread([&] {
        try {
            throw Counted{42, &destroyed};
        } catch (const Counted&) {
            kept = std::current_exception();
        }
    }).join();
    EXPECT_EQ(destroyed.load(), 0);
    int rethrown = 0;
    std::thread([&, carried = std::move(kept)]() mutable {
        for (int i = 0; i < 2; ++i) {
            try {
                std::rethrow_exception(carried);
            } catch (const Counted& again) {
                rethrown += again.value == 42 ? 1 : 0;
            }
        }
        carried = nullptr;  // the last holder
    }).join();
    EXPECT_EQ(rethrown, 2);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(HeldExceptionStates(), before);
}

// A destructor that the unwinding of one exception runs throws another and catches it inside:
// both are handled, each where it belongs, and the counts of exceptions in flight follow.
TEST(ExceptionRuntime, AThrowFromADestructorDuringUnwindingIsCaughtInside) {
    struct Unwound {
        int& inFlightInside;
        bool& caughtInside;
        ~Unwound() {
            try {
                throw std::logic_error("from the destructor");
            } catch (const std::logic_error& inner) {
                inFlightInside = std::uncaught_exceptions();
                caughtInside = std::string_view(inner.what()) == "from the destructor";
            }
        }
    };
    int inFlightInside = -1;
    bool caughtInside = false, caughtOutside = false;
    try {
        Unwound unwound{inFlightInside, caughtInside};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error& outer) {
        caughtOutside = std::string_view(outer.what()) == "unwinding";
    }
    EXPECT_TRUE(caughtInside);
    EXPECT_TRUE(caughtOutside);
    EXPECT_EQ(inFlightInside, 1) << "the exception being unwound is the one in flight";
    EXPECT_EQ(std::uncaught_exceptions(), 0);
}

// Many host threads, each entering once (its state made, one exception thrown and caught) and
// ending: every state comes back, whether it was the image's or the heap's.
TEST(ExceptionRuntime, TenThousandHostThreadsGiveTheirStatesBack) {
    ASSERT_TRUE(Bridge::CxxRuntime::PrepareExceptionState());
    const std::size_t before = HeldExceptionStates();
    constexpr int total = 10000, together = 100;
    std::atomic<int> calls{0};
    std::atomic<std::size_t> most{0};
    for (int started = 0; started < total; started += together) {
        std::vector<std::thread> wave;
        for (int t = 0; t < together; ++t) {
            wave.emplace_back([&] {
                if (!Bridge::CxxRuntime::PrepareExceptionState()) return;
                try {
                    throw std::runtime_error("one call's failure");
                } catch (const std::runtime_error&) {
                    ++calls;
                }
                const std::size_t held = HeldExceptionStates();
                for (std::size_t seen = most.load(); seen < held && !most.compare_exchange_weak(seen, held);) {}
            });
        }
        for (auto& thread : wave) thread.join();
    }
    EXPECT_EQ(calls.load(), total);
    EXPECT_GT(most.load(), before) << "no thread held a state of its own";
    EXPECT_EQ(HeldExceptionStates(), before) << "threads that ended kept their states";
}

}  // namespace
