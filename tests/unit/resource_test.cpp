#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "fake_process_service.h"
#include "process/processors.h"
#include "process/clock.h"
#include "process/dll_interface.h"
#include "process/processes.h"
#include "result/results.h"
#include "outcome.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Hardware::Processor::Processor;
using Bridge::Hardware::Processor::Processors;
using Bridge::Process::DLLInterface;
using Bridge::Result::Results;
using Bridge::Testing::FakeProcessScope;

using Bridge::Testing::Outcome;
using Bridge::Testing::Take;

// A steady clock that gives scripted times and logs each reading and sleep.
class FakeClock final : public Bridge::Process::Clock {
public:
    explicit FakeClock(std::vector<double> times) : times_(std::move(times)) {}
    std::vector<std::string> log;
    std::function<void()> duringSleep;
    double SteadyMilliseconds() override {
        log.push_back("clock");
        return times_.at(next_++);
    }
    void SleepMilliseconds(int milliseconds) override {
        log.push_back("sleep " + std::to_string(milliseconds));
        if (duringSleep) duringSleep();
    }

private:
    std::vector<double> times_;
    std::size_t next_ = 0;
};

struct Sampling {
    FakeProcessScope fake;
    FakeClock clock;
    Bridge::Testing::SeamSwap<Bridge::Process::Clock> swap{clock};
    explicit Sampling(std::vector<double> times) : clock(std::move(times)) {}
};

TEST(ProcessorShare, DividesUsedTimeByProcessorsTimesElapsedTime) {
    const struct {
        double startCpu, endCpu, startTime, endTime;
        double expected;
    } cases[] = {
        {200, 450, 10000, 10500, 12.5},  // a quarter of one of four processors... 250 / (4 * 500)
        {0, 0, 0, 503, 0.0},             // idle
        {1000, 1500, 0, 500, 25.0},      // one processor of four kept busy
        {0, 2100, 0, 500, 105.0},        // measurement skew is not clamped
        {0, 100, 0, 400, 6.25},
    };
    for (const auto& c : cases) {
        Sampling sampling({c.startTime, c.endTime});
        sampling.fake.service.Add({.id = 10, .processorTimes = {c.startCpu, c.endCpu}});
        const auto outcome = Take(DLLInterface::GetProcessResourceUsageCpuPercentage(10));
        ASSERT_FALSE(outcome.error) << outcome.message;
        EXPECT_DOUBLE_EQ(outcome.number, c.expected);
    }
}

TEST(ProcessorShare, TheIntervalIsTheSteadyClocksSoAWallClockStepChangesNothing) {
    // The sample's interval is read from the steady clock alone: the seam has no wall clock to
    // read. A time synchronisation that sets the wall clock back an hour during the sleep would
    // give a wall-clock interval a negative share; the steady readings 500 ms apart give 12.5 %.
    const double steadyStart = 7.25e9;  // days of uptime
    Sampling sampling({steadyStart, steadyStart + 500});
    sampling.fake.service.Add({.id = 10, .processorTimes = {200, 450}});
    const auto outcome = Take(DLLInterface::GetProcessResourceUsageCpuPercentage(10));
    ASSERT_FALSE(outcome.error) << outcome.message;
    EXPECT_DOUBLE_EQ(outcome.number, 12.5);
    EXPECT_EQ(sampling.clock.log, (std::vector<std::string>{"clock", "sleep 500", "clock"}));
}

TEST(ProcessorShare, ReadsClockAndProcessInTheirOrder) {
    Sampling sampling({0, 500});
    sampling.fake.service.Add({.id = 10, .processorTimes = {0, 10}});
    Take(DLLInterface::GetProcessResourceUsageCpuPercentage(10));
    EXPECT_EQ(sampling.clock.log, (std::vector<std::string>{"clock", "sleep 500", "clock"}));
    EXPECT_EQ(sampling.fake.service.Log(), std::vector<std::string>{"open 10"}) << "one handle for the whole sample";
}

TEST(ProcessorShare, FailsForAMissingProcessBeforeMeasuringAndForOneThatEnds) {
    {
        Sampling sampling({0, 500});
        const auto outcome = Take(DLLInterface::GetProcessResourceUsageCpuPercentage(99));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "No running process has the id 99");
        EXPECT_EQ(sampling.clock.log, std::vector<std::string>{"clock"}) << "no sleep before the lookup failed";
    }
    {
        Sampling sampling({0, 500});
        sampling.fake.service.Add({.id = 10, .processorTimes = {0, 10}, .endsAfterFirstReading = true});
        const auto outcome = Take(DLLInterface::GetProcessResourceUsageCpuPercentage(10));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "No running process has the id 10");
    }
    {
        // The id passes to a busy process during the sample: its time is not this process's.
        Sampling sampling({0, 500});
        sampling.fake.service.Add({.id = 10, .processorTimes = {0, 10}});
        sampling.clock.duringSleep = [&] { sampling.fake.service.Reuse(10, 1, 5000).processorTimes = {0, 400}; };
        const auto outcome = Take(DLLInterface::GetProcessResourceUsageCpuPercentage(10));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "No running process has the id 10");
    }
}

TEST(PrivateMemory, WholeMebibytesOfTheProcessItself) {
    const struct {
        double bytes;
        const char* json;
    } cases[] = {
        {0, "0"},
        {1048575, "0"},
        {1048576, "1"},
        {1048575.5, "1"},
        {2097151.5, "2"},
        {5.0 * 1024 * 1048576, "5120"},
        {153.0 * 1048576 + 12345, "153"},
    };
    FakeProcessScope fake;
    fake.service.Add({.id = 10});
    fake.service.Add({.id = 11, .exeFile = u"fake.exe", .countersBytes = 1e9});  // same name, other process
    for (const auto& c : cases) {
        fake.service.At(10).countersBytes = c.bytes;
        const auto outcome = Take(DLLInterface::GetProcessResourceUsageRamMb(10));
        ASSERT_FALSE(outcome.error) << outcome.message;
        EXPECT_EQ(outcome.json, c.json) << c.bytes;
    }
    EXPECT_TRUE(Take(DLLInterface::GetProcessResourceUsageRamMb(12)).error);
}

TEST(PrivateMemory, EachSourceIsTriedOnlyWhenTheOneBeforeLacksTheFigure) {
    using Log = std::vector<std::string>;
    const std::optional<double> none;
    const struct {
        const char* what;
        std::optional<double> counters, system, performanceCounters;
        const char* json;  // nullptr: the error of the last source
        Log sources;
    } cases[] = {
        {"the process's counters hold it", 3 * 1048576.0, 5 * 1048576.0, 7 * 1048576.0, "3", {"memory counters 10"}},
        {"a zero from counters that hold it is a reading", 0.0, 5 * 1048576.0, none, "0", {"memory counters 10"}},
        {"counters refused or short: the system's process information",
         none,
         5 * 1048576.0,
         7 * 1048576.0,
         "5",
         {"memory counters 10", "system information 10"}},
        {"that lacking too: the performance counters",
         none,
         none,
         7 * 1048576.0,
         "7",
         {"memory counters 10", "system information 10", "performance counters 10"}},
        {"all lacking: the error of the last",
         none,
         none,
         none,
         nullptr,
         {"memory counters 10", "system information 10", "performance counters 10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProcessScope fake;
        fake.service.Add({.id = 10,
                          .countersBytes = c.counters,
                          .systemBytes = c.system,
                          .performanceCounterBytes = c.performanceCounters});
        fake.service.ClearLog();
        const auto outcome = Take(DLLInterface::GetProcessResourceUsageRamMb(10));
        if (c.json) {
            ASSERT_FALSE(outcome.error) << outcome.message;
            EXPECT_EQ(outcome.json, c.json);
        } else {
            EXPECT_TRUE(outcome.error);
            EXPECT_EQ(outcome.message, "The process has no instance in the performance counters");
        }
        Log sources = fake.service.Log();
        sources.erase(sources.begin());  // the lookup
        EXPECT_EQ(sources, c.sources);
    }
}

TEST(Affinity, EveryThreadInSnapshotOrderStoppingAtTheFirstRefusal) {
    FakeProcessScope fake;
    fake.service.Add({.id = 10, .threads = {101, 102, 103}});
    EXPECT_FALSE(Take(DLLInterface::SetProcessProcessorAffinity(10, 1)).error);
    using Set = std::vector<std::pair<std::int32_t, std::int64_t>>;
    EXPECT_EQ(fake.service.At(10).affinities, (Set{{101, 1}, {102, 1}, {103, 1}}));

    fake.service.At(10).affinities.clear();
    const auto all64 = std::numeric_limits<std::int64_t>::min();  // bit 63 passes unchanged
    EXPECT_FALSE(Take(DLLInterface::SetProcessProcessorAffinity(10, all64)).error);
    EXPECT_EQ(fake.service.At(10).affinities.front().second, all64);

    fake.service.At(10).affinities.clear();
    fake.service.At(10).refusingThreads = {102};
    const auto refused = Take(DLLInterface::SetProcessProcessorAffinity(10, 2));
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(refused.message, "The parameter is incorrect");
    EXPECT_EQ(fake.service.At(10).affinities, (Set{{101, 2}}));
    EXPECT_TRUE(Take(DLLInterface::SetProcessProcessorAffinity(99, 1)).error);
}

TEST(Affinity, ThreadsThatEndedAreSkippedAndAnEndedProcessIsNotRunning) {
    using Set = std::vector<std::pair<std::int32_t, std::int64_t>>;
    {
        FakeProcessScope fake;
        fake.service.Add({.id = 10, .threads = {101, 102, 103, 104}, .endedThreads = {101, 103}});
        const auto outcome = Take(DLLInterface::SetProcessProcessorAffinity(10, 4));
        EXPECT_FALSE(outcome.error) << outcome.message;
        EXPECT_EQ(fake.service.At(10).affinities, (Set{{102, 4}, {104, 4}})) << "every live thread has the mask";
    }
    for (std::int32_t endsAt : {101, 103}) {
        SCOPED_TRACE(endsAt);
        FakeProcessScope fake;
        fake.service.Add({.id = 10, .threads = {101, 102, 103}, .endsAtThread = endsAt});
        const auto outcome = Take(DLLInterface::SetProcessProcessorAffinity(10, 4));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "No running process has the id 10");
    }
}

TEST(Threads, LookupByIdFindsOrGivesNone) {
    FakeProcessScope fake;
    fake.service.Add({.id = 10, .threads = {101, 102}});
    const auto process = Bridge::Process::Processes::Get(10);
    EXPECT_EQ(process.GetThreads().getAll().size(), 2u);
    ASSERT_TRUE(process.GetThreads().get(102).has_value());
    EXPECT_EQ(process.GetThreads().get(102)->GetId(), 102);
    EXPECT_FALSE(process.GetThreads().get(999).has_value());
}

TEST(Processors, OneObjectPerNumberAlsoFromManyThreads) {
    EXPECT_EQ(&Processors::Get(5), &Processors::Get(5));
    EXPECT_EQ(Processors::Get(-3).GetId(), -3);
    std::vector<std::thread> threads;
    std::vector<std::vector<const Processor*>> seen(16);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int id = 100; id < 200; ++id) seen[t].push_back(&Processors::Get(id));
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 1; t < 16; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(std::set<const Processor*>(seen[0].begin(), seen[0].end()).size(), 100u);
}

TEST(Processors, ToMaskTakesTableProcessorsBelowTheCount) {
    FakeProcessScope fake;  // four logical processors
    const Processor stranger(1);
    const struct {
        std::vector<const Processor*> processors;
        std::int64_t mask;
    } cases[] = {
        {{&Processors::Get(1), &Processors::Get(3)}, 10},
        {{&Processors::Get(3), &Processors::Get(1)}, 10},
        {{&Processors::Get(0), &Processors::Get(0)}, 1},
        {{}, 0},
        {{&Processors::Get(4)}, 0},
        {{&Processors::Get(-1)}, 0},
        {{&stranger}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Processors::ToMask(c.processors), c.mask);
    fake.service.processorCount = 70;  // from 64 on, bit i mod 64
    EXPECT_EQ(Processors::ToMask({&Processors::Get(65)}), 2);
}

}  // namespace
