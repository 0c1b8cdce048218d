// Runs in a process of its own, so that the process-wide callback lists start empty. The suites
// named *Stress (thousands of cycles) and LongLine (200 MB of output) run as CTest entries of their
// own, labelled stress.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <cctype>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "handle_census.h"
#include "helper_process.h"
#include "helper_sweep.h"
#include "library.h"
#include "meeting.h"
#include "steady_handles.h"
#include "wait_until.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using Korvanel::Daemon::Windows::Bridge::Testing::CheckedHandles;
using Korvanel::Daemon::Windows::Bridge::Testing::CountOwnThreads;
using Korvanel::Daemon::Windows::Bridge::Testing::HandlesLeftBeyondRefusedStarts;
using Korvanel::Daemon::Windows::Bridge::Testing::KillEveryHelperOfThisProcess;
using Korvanel::Daemon::Windows::Bridge::Testing::Meeting;
using Korvanel::Daemon::Windows::Bridge::Testing::Outcome;
using Korvanel::Daemon::Windows::Bridge::Testing::SteadyHandleCount;
using Korvanel::Daemon::Windows::Bridge::Testing::WaitUntil;
using Korvanel::Daemon::Windows::Bridge::Testing::Watchdog;

// Host functions carry no context: what they see goes to these globals.
std::mutex guard;
std::vector<std::string> events;
void Record(std::string event) {
    std::lock_guard lock(guard);
    events.push_back(std::move(event));
}
std::vector<std::string> Events() {
    std::lock_guard lock(guard);
    return events;
}
void ClearEvents() {
    std::lock_guard lock(guard);
    events.clear();
}
bool WaitForEvents(std::size_t count) {
    return WaitUntil([count] { return Events().size() >= count; }, 10s);
}

void OutputA(const char* value, int32_t isError) { Record(std::string("A") + (isError ? "err " : "out ") + value); }
void OutputB(const char* value, int32_t isError) { Record(std::string("B") + (isError ? "err " : "out ") + value); }
void OutputC(const char*, int32_t) { Record("C"); }
void OutputD(const char*, int32_t) { Record("D"); }
void ExitE() { Record("exit"); }
void ExitF() { Record("exit F"); }

std::string Helper() { return Narrow(HelperProcess::Path()); }

std::int32_t Spawn(const char* arguments) {
    const auto outcome = TakeStart([&] { return Dll().spawnChildProcess(Helper().c_str(), arguments, nullptr); });
    EXPECT_FALSE(outcome.error) << outcome.message;
    return outcome.integer;
}

// What the library writes to this process's standard output while `work` runs.
template <class Work>
std::string CapturedOutput(Work work) {
    HANDLE read = nullptr, write = nullptr;
    ::CreatePipe(&read, &write, nullptr, 65536);
    const HANDLE original = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, write);
    work();
    ::SetStdHandle(STD_OUTPUT_HANDLE, original);
    ::CloseHandle(write);
    std::string captured;
    char buffer[512];
    DWORD size = 0;
    while (::ReadFile(read, buffer, sizeof buffer, &size, nullptr) && size > 0) captured.append(buffer, size);
    ::CloseHandle(read);
    return captured;
}

void Finish(std::int32_t id) {
    Take(Dll().killChildProcess(id));
    Take(Dll().deleteChildProcess(id));
}

TEST(Callbacks, IndicesFollowTheProcessWideList) {
    const auto child = Spawn("sleep 30000");
    EXPECT_EQ(Take(Dll().onChildProcessOutput(child, OutputA)).integer, 0);
    EXPECT_EQ(Take(Dll().onChildProcessOutput(child, OutputB)).integer, 1);
    EXPECT_EQ(Take(Dll().onChildProcessOutput(child, OutputA)).integer, 0) << "a listed function keeps its index";
    Outcome failed;
    const std::string diagnostic = CapturedOutput([&] { failed = Take(Dll().onChildProcessOutput(4242424, OutputC)); });
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(failed.message, "No child process has the id 4242424");
    EXPECT_EQ(diagnostic.rfind("Exception No child process has the id 4242424", 0), 0u) << diagnostic;
    EXPECT_EQ(diagnostic.substr(diagnostic.size() - 2), "\r\n");
    EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1);
    // [A, B, A, D]: the failed registration left nothing behind.
    EXPECT_EQ(Take(Dll().onChildProcessOutput(child, OutputD)).integer, 3);

    EXPECT_FALSE(Take(Dll().removeChildProcessOnOutputCallback(child, 0)).error);  // [B, A, D]
    EXPECT_EQ(Take(Dll().onChildProcessOutput(child, OutputB)).integer, 0);
    EXPECT_FALSE(Take(Dll().removeChildProcessOnOutputCallback(child, 2)).error);  // D: [B, A, B]
    EXPECT_TRUE(Take(Dll().removeChildProcessOnOutputCallback(child, 3)).error);
    EXPECT_TRUE(Take(Dll().removeChildProcessOnOutputCallback(child, -1)).error);
    EXPECT_TRUE(Take(Dll().onChildProcessOutput(child, nullptr)).error);

    EXPECT_EQ(Take(Dll().onChildProcessExit(child, ExitE)).integer, 0);
    EXPECT_EQ(Take(Dll().onChildProcessExit(child, ExitF)).integer, 1);
    EXPECT_TRUE(Take(Dll().removeChildProcessOnExitCallback(child, 5)).error);
    EXPECT_FALSE(Take(Dll().removeChildProcessOnExitCallback(child, 1)).error);
    EXPECT_FALSE(Take(Dll().removeChildProcessOnExitCallback(child, 0)).error);
    Finish(child);
    // Three entries are left, and then none.
    EXPECT_FALSE(Take(Dll().removeChildProcessOnOutputCallback(child, 0)).error);
    EXPECT_FALSE(Take(Dll().removeChildProcessOnOutputCallback(child, 0)).error);
    EXPECT_FALSE(Take(Dll().removeChildProcessOnOutputCallback(child, 0)).error);
    EXPECT_TRUE(Take(Dll().removeChildProcessOnOutputCallback(child, 0)).error);
}

TEST(Callbacks, LinesOfBothStreamsThenOneExitReachTheHostInOrder) {
    ClearEvents();
    const auto child = Spawn("script");
    const auto a = Take(Dll().onChildProcessOutput(child, OutputA));
    const auto b = Take(Dll().onChildProcessOutput(child, OutputB));
    const auto e = Take(Dll().onChildProcessExit(child, ExitE));
    Take(Dll().childProcessSendInput(child, "go"));
    ASSERT_TRUE(WaitForEvents(2 * 9 + 1));
    std::this_thread::sleep_for(50ms);
    const auto seen = Events();
    ASSERT_EQ(seen.size(), 19u);
    EXPECT_EQ(seen.back(), "exit");
    std::vector<std::string> out, err;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        // Each line goes to A, then at once... at least before B sees the next line of its stream.
        if (seen[i].rfind("Aout ", 0) == 0) out.push_back(seen[i].substr(5));
        if (seen[i].rfind("Aerr ", 0) == 0) err.push_back(seen[i].substr(5));
    }
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c", "", "d", "", "last"}));
    EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2"}));
    // For each stream, A is called before B for the same line.
    for (const char* stream : {"out ", "err "}) {
        std::vector<std::string> order;
        for (const auto& event : seen) {
            if (event.substr(1, 4) == stream) order.push_back(event);
        }
        for (std::size_t i = 0; i + 1 < order.size(); i += 2) {
            EXPECT_EQ(order[i][0], 'A');
            EXPECT_EQ(order[i + 1][0], 'B');
            EXPECT_EQ(order[i].substr(1), order[i + 1].substr(1));
        }
    }
    // A late exit callback is never called, and the exit is already visible.
    ClearEvents();
    EXPECT_EQ(Take(Dll().onChildProcessExit(child, ExitF)).error, false);
    EXPECT_EQ(Take(Dll().childProcessHasExited(child)).json, "true");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Events().empty());
    EXPECT_FALSE(Take(Dll().deleteChildProcess(child)).error);
    for (auto index : {a.integer, b.integer}) (void)index;
    (void)e;
}

TEST(Callbacks, ARemovedOutputCallbackGetsNoLaterLine) {
    ClearEvents();
    const auto child = Spawn("echo-input 2");
    const auto a = Take(Dll().onChildProcessOutput(child, OutputA));
    Take(Dll().onChildProcessOutput(child, OutputC));
    Take(Dll().childProcessSendInput(child, "x"));
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_FALSE(Take(Dll().removeChildProcessOnOutputCallback(child, a.integer)).error);
    Take(Dll().childProcessSendInput(child, "y"));
    ASSERT_TRUE(WaitForEvents(3));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Events(), (std::vector<std::string>{"Aout 780d0a", "C", "C"}));
    Take(Dll().deleteChildProcess(child));
}

std::vector<DWORD> ChildrenOf(std::int32_t child, std::size_t count) {
    std::vector<DWORD> ids;
    const bool found = WaitUntil(
        [&] {
            const std::string text = Take(Dll().getChildProcesses(child)).text;
            ids.clear();
            std::size_t start = 0;
            while (!text.empty() && start <= text.size()) {
                const auto comma = text.find(',', start);
                ids.push_back(std::stoul(text.substr(start, comma - start)));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            return ids.size() >= count && std::all_of(ids.begin(), ids.end(), FinishedStarting);
        },
        5s);
    return found ? ids : std::vector<DWORD>{};
}

TEST(Callbacks, KillEndsTheChildAndItsProcessesAndAnnouncesOnce) {
    ClearEvents();
    const auto child = Spawn("spawn 2 30000");
    const auto grandchildren = ChildrenOf(child, 2);
    ASSERT_EQ(grandchildren.size(), 2u);
    const auto held = Hold(grandchildren);
    Take(Dll().onChildProcessExit(child, ExitE));
    const auto killed = Take(Dll().killChildProcess(child));
    EXPECT_FALSE(killed.error) << killed.message;
    for (const auto& grandchild : held) EXPECT_TRUE(grandchild.WaitForExit(5000)) << grandchild.Id();
    EXPECT_FALSE(Take(Dll().deleteChildProcess(child)).error);
    EXPECT_EQ(Events(), std::vector<std::string>{"exit"});
    EXPECT_TRUE(Take(Dll().killChildProcess(child)).error) << "deleted";

    const auto stopped = Spawn("sleep 30000");
    EXPECT_FALSE(Take(Dll().stopChildProcess(stopped)).error);
    WaitUntil([stopped] { return Take(Dll().childProcessHasExited(stopped)).json == "true"; }, 5s);
    const auto again = Take(Dll().killChildProcess(stopped));
    EXPECT_TRUE(again.error);
    EXPECT_EQ(again.message, "The child process has exited");
    EXPECT_TRUE(Take(Dll().stopChildProcess(stopped)).error);
    EXPECT_FALSE(Take(Dll().deleteChildProcess(stopped)).error);
    EXPECT_TRUE(Take(Dll().deleteChildProcess(stopped)).error);
}

TEST(Callbacks, DeleteOfARunningChildReturnsOnceSomethingEndsIt) {
    const auto child = Spawn("sleep 30000");
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        Take(Dll().deleteChildProcess(child));
        deleted = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(deleted);
    // The deleted id names no child, but the process is still there to kill.
    EXPECT_FALSE(Take(Dll().killProcess(child)).error);
    deleter.join();
    EXPECT_TRUE(deleted);
}

std::atomic<int> exitsSeen{0};
void CountExit() { ++exitsSeen; }
void IgnoreOutput(const char*, int32_t) {}

// What a run of cycles saw: failures of the library, and Wine's own start trouble.
struct CycleCounts {
    std::atomic<int> failures{0}, started{0}, wineStartFailures{0}, selfEnded{0}, watchdogFired{0};
    std::mutex messagesGuard;
    std::vector<std::string> messages;
};

// Rounds of: every thread starts its child and registers both callbacks, then every thread kills
// and deletes its own.
void RunCycles(int threads, int cycles, CycleCounts& counts) {
    auto failed = [&](const Outcome& outcome, const char* what) {
        if (!outcome.error) return false;
        ++counts.failures;
        std::lock_guard lock(counts.messagesGuard);
        if (counts.messages.size() < 5) counts.messages.push_back(std::string(what) + ": " + outcome.message);
        return true;
    };
    // Rounds: Wine hands an ended process's id to the next new process at once, and a child id
    // names the first record registered with it; without rounds one thread's delete could take
    // another thread's fresh child of the same id and wait for it for ever.
    Meeting round(threads);
    // Wine's CreateProcess waits for the new process to finish starting, and a helper that Wine
    // fails to start properly can leave a start, or a delete waiting for its announcement,
    // waiting for ever (concurrent starts make that likely, which is why the library makes them one
    // at a time under Wine). A round that stalls for 20 s has every helper of this process killed,
    // also one whose start has not returned yet; that is counted with Wine's other trouble.
    std::atomic<int> roundsDone{0};
    std::vector<std::atomic<std::int32_t>> current(threads);
    // What each host thread is doing, for the report of a round that does not move on.
    enum Step : int { Spawning, Registering, FirstMeeting, Killing, Deleting, SecondMeeting };
    static constexpr const char* stepNames[] = {"spawning", "registering", "first meeting",
                                                "killing",  "deleting",    "second meeting"};
    std::vector<std::atomic<int>> steps(threads);
    auto report = [&](const char* what) {
        std::printf("Round %d %s:", roundsDone.load(), what);
        for (int t = 0; t < threads; ++t)
            std::printf(" [thread %d child %d %s]", t, current[t].load(), stepNames[steps[t].load()]);
        std::printf("\n");
        std::fflush(stdout);
    };
    Watchdog watchdog(20s, [&](const std::string&, int stalls) {
        if (stalls == 3) {
            // Killing did not help: fail now, with the report, rather than at the time limit.
            report("is stuck");
            ::TerminateProcess(::GetCurrentProcess(), 3);
        }
        ++counts.watchdogFired;
        report("stalled; every helper of this process is killed");
        KillEveryHelperOfThisProcess();
    });
    watchdog.Watch();
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < cycles; ++i) {
                steps[t] = Spawning;
                // After some hundreds of starts in one session Wine now and then refuses a start
                // ("Internal error") or lets a new process die at once; a host starts again, and
                // both are counted below.
                Outcome child = Take(Dll().spawnChildProcess(Helper().c_str(), "sleep 30000", nullptr));
                for (int retry = 0; child.error && retry < 3; ++retry) {
                    ++counts.wineStartFailures;
                    child = Take(Dll().spawnChildProcess(Helper().c_str(), "sleep 30000", nullptr));
                }
                failed(child, "spawn");
                if (!child.error) {
                    ++counts.started;
                    current[t] = child.integer;
                    steps[t] = Registering;
                    failed(Take(Dll().onChildProcessOutput(child.integer, IgnoreOutput)), "output callback");
                    failed(Take(Dll().onChildProcessExit(child.integer, CountExit)), "exit callback");
                }
                steps[t] = FirstMeeting;
                round.arrive_and_wait();
                if (!child.error) {
                    steps[t] = Killing;
                    const auto killed = Take(Dll().killChildProcess(child.integer));
                    if (killed.error && killed.message == "The child process has exited") {
                        ++counts.selfEnded;
                    } else {
                        failed(killed, "kill");
                    }
                    steps[t] = Deleting;
                    failed(Take(Dll().deleteChildProcess(child.integer)), "delete");
                }
                steps[t] = SecondMeeting;
                if (t == 0) {
                    ++roundsDone;
                    watchdog.Watch();
                }
                round.arrive_and_wait();
            }
        });
    }
    for (auto& host : hosts) host.join();
}

TEST(CallbackStress, ManyCyclesFromManyThreadsLeaveNothingBehind) {
    constexpr int threads = 4, cycles = 250;
    // Warm-up, not counted: the first cycles make what the process keeps for its life (the
    // management service's objects of the first kill, the thread library's records of this
    // process's own threads). The events of the thread library's locks are left out of the count
    // (steady_handles.h).
    {
        CycleCounts warmUp;
        RunCycles(threads, 5, warmUp);
    }
    const std::size_t handlesBefore = SteadyHandleCount();
    const auto handleSetBefore = CheckedHandles();
    const std::size_t threadsBefore = CountOwnThreads();
    exitsSeen = 0;
    CycleCounts counts;
    RunCycles(threads, cycles, counts);
    EXPECT_EQ(counts.failures.load(), 0) << (counts.messages.empty() ? "" : counts.messages.front());
    for (const auto& message : counts.messages) ADD_FAILURE() << message;
    std::printf("Wine trouble: %d refused starts, %d children ended by themselves, %d stalled rounds\n",
                counts.wineStartFailures.load(), counts.selfEnded.load(), counts.watchdogFired.load());
    EXPECT_EQ(counts.started.load(), threads * cycles);
    // Wine's own start trouble stays rare, or the test says little.
    const int trouble = counts.selfEnded.load() + counts.watchdogFired.load();
    EXPECT_LE(counts.wineStartFailures.load() + trouble, threads * cycles / 100);
    std::size_t threadsAfter = 0;
    WaitUntil(
        [&] {
            threadsAfter = CountOwnThreads();
            return threadsAfter <= threadsBefore;
        },
        5s, 50ms);
    if (trouble == 0) {
        // Every child was killed by the test: each exit callback ran exactly once.
        EXPECT_EQ(exitsSeen.load(), threads * cycles);
        EXPECT_LE(threadsAfter, threadsBefore);
    } else {
        // A child that died by itself may have taken its id with it to a sibling of the same
        // round; the count is then only bounded.
        EXPECT_GE(exitsSeen.load(), threads * cycles - trouble);
        EXPECT_LE(exitsSeen.load(), threads * cycles + trouble);
        EXPECT_LE(threadsAfter, threadsBefore + static_cast<std::size_t>(trouble));
    }
    const auto refused = static_cast<std::size_t>(counts.wineStartFailures.load());
    if (refused == 0) {
        EXPECT_EQ(SteadyHandleCount(), handlesBefore);
    } else {
        EXPECT_EQ(HandlesLeftBeyondRefusedStarts(handlesBefore, handleSetBefore, refused), "");
    }
}

// ---- Removal, delete and drain as a host meets them ----

std::atomic<bool> removedAfterDelete{false};
std::atomic<int> callsAfterRemoval{0}, keptCalls{0};
std::atomic<bool> keptSawLate{false};
void Removable(const char*, int32_t) {
    if (removedAfterDelete) ++callsAfterRemoval;
}
void Kept(const char* value, int32_t) {
    ++keptCalls;
    if (std::string_view(value) == "late") keptSawLate = true;
}

TEST(Callbacks, ACallbackRemovedAfterTheDeleteGetsNoLaterLine) {
    // The child ends at once; a process it started holds its streams and writes "late" 3.5 s
    // after. The host deletes the child, as hosts do, and only then removes its callback.
    const auto child = Spawn("grandchild 3500");
    const auto removable = Take(Dll().onChildProcessOutput(child, Removable));
    Take(Dll().onChildProcessOutput(child, Kept));
    Take(Dll().childProcessSendInput(child, "go"));
    EXPECT_FALSE(Take(Dll().deleteChildProcess(child)).error);
    EXPECT_FALSE(Take(Dll().removeChildProcessOnOutputCallback(child, removable.integer)).error);
    removedAfterDelete = true;
    WaitUntil([] { return keptSawLate.load(); }, 10s);
    EXPECT_TRUE(keptSawLate) << "the late line never came";
    EXPECT_EQ(callsAfterRemoval.load(), 0) << "a callback was called after its removal returned";
}

std::atomic<int> smuggledLines{0};
void CountSmuggled(const char*, int32_t) { ++smuggledLines; }

TEST(Callbacks, IdZeroReachesNoChildWhileStartsRunAndFail) {
    // Four host threads call the exports that take an id with 0 while 200 starts run, every
    // third of a program that does not exist. Each child echoes the first line it reads and
    // ends: a line or an end means a call for id 0 reached it.
    smuggledLines = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> racersDone{0}, reached{0};
    std::mutex messageGuard;
    std::string unexpected;
    std::vector<std::thread> racers;
    for (int t = 0; t < 4; ++t) {
        racers.emplace_back([&] {
            while (!stop) {
                for (const auto handle : {Dll().deleteChildProcess(0), Dll().childProcessSendInput(0, "smuggled"),
                                          Dll().killChildProcess(0), Dll().childProcessHasExited(0)}) {
                    const auto outcome = Take(handle);
                    if (!outcome.error || outcome.message != "No child process has the id 0") {
                        ++reached;
                        std::lock_guard lock(messageGuard);
                        unexpected = outcome.error ? outcome.message : "a success";
                    }
                }
            }
            ++racersDone;
        });
    }
    const std::string missing = "C:\\no\\such\\program.exe";
    std::vector<std::int32_t> children;
    int refused = 0;
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<std::int32_t> batchChildren;
        for (int i = 0; i < 20; ++i) {
            const bool fails = (batch * 20 + i) % 3 == 2;
            const auto outcome =
                Take(Dll().spawnChildProcess(fails ? missing.c_str() : Helper().c_str(), "echo-input 1", nullptr));
            if (fails) {
                EXPECT_TRUE(outcome.error);
                continue;
            }
            if (outcome.error) {
                ++refused;  // Wine's own refusal under load
                continue;
            }
            Take(Dll().onChildProcessOutput(outcome.integer, CountSmuggled));
            batchChildren.push_back(outcome.integer);
        }
        for (const auto child : batchChildren) {
            EXPECT_EQ(Take(Dll().childProcessHasExited(child)).json, "false") << "a kill of id 0 reached " << child;
            EXPECT_FALSE(Take(Dll().killChildProcess(child)).error) << child;
            EXPECT_FALSE(Take(Dll().deleteChildProcess(child)).error) << child;
        }
        children.insert(children.end(), batchChildren.begin(), batchChildren.end());
    }
    stop = true;
    WaitUntil([&] { return racersDone >= 4; }, 10s);
    if (racersDone < 4) {
        std::printf("a call with id 0 did not return\n");
        std::fflush(stdout);
        ::TerminateProcess(::GetCurrentProcess(), 3);
    }
    for (auto& racer : racers) racer.join();
    EXPECT_LE(refused, 3);
    EXPECT_GE(children.size(), 130u);
    EXPECT_EQ(reached.load(), 0) << unexpected;
    EXPECT_EQ(smuggledLines.load(), 0) << "input for id 0 reached a child";
}

// The grandchild stamps its lines with the performance counter, which all processes share: a line
// stamped before the child's end may be the child's as far as the library can tell.
std::atomic<int> ownLines{0}, ownLinesAtExit{-1}, dripLines{0}, lateDripLinesAtExit{-1};
std::atomic<long long> childEndStamp{std::numeric_limits<long long>::max()};
std::atomic<long long> lateDripLines{0};
std::atomic<std::int64_t> lastLineBeforeEndDelivered{0};  // steady clock ticks
std::atomic<bool> chatterAnnounced{false};
void SlowChatter(const char* value, int32_t) {
    // Slow until the announcement: the lines queued by then must not hold the next tests up.
    if (chatterAnnounced) return;
    ::Sleep(2);
    const std::string_view line(value);
    const bool own = line == "own";
    ++(own ? ownLines : dripLines);
    if (!own && line.size() > 5 && std::atoll(value + 5) >= childEndStamp) {
        ++lateDripLines;
        return;
    }
    lastLineBeforeEndDelivered = std::chrono::steady_clock::now().time_since_epoch().count();
}
void ChatterExit() {
    ownLinesAtExit = ownLines.load();
    lateDripLinesAtExit = static_cast<int>(lateDripLines.load());
    chatterAnnounced = true;
}

TEST(Callbacks, AGrandchildThatKeepsWritingHoldsTheExitBackByAboutASecondAStreamHoweverLongTheChildLived) {
    // The child starts a process that inherits both streams and writes a line every millisecond
    // for 30 s, writes 50 lines of its own (at once, or over 5 s) and ends; each line takes the
    // host 2 ms. The lines in the pipe when the child ends are waited for (they may be the
    // child's); after them each held stream's second. A child that lived long leaves a long
    // queue: the host takes its lines at half the speed that the grandchild writes them.
    const struct {
        const char* what;
        const char* arguments;
    } children[] = {
        {"a child that ends at once", "chatter 50 30000"},
        {"a child that lives 5 s", "chatter 50 30000 5000"},
    };
    for (const auto& c : children) {
        SCOPED_TRACE(c.what);
        ownLines = 0;
        ownLinesAtExit = -1;
        dripLines = 0;
        lateDripLines = 0;
        chatterAnnounced = false;
        childEndStamp = std::numeric_limits<long long>::max();
        const auto child = Spawn(c.arguments);
        Take(Dll().onChildProcessOutput(child, SlowChatter));
        Take(Dll().onChildProcessExit(child, ChatterExit));
        const HeldProcess held(static_cast<DWORD>(child));
        Take(Dll().childProcessSendInput(child, "go"));
        const auto holders = ChildrenOf(child, 1);
        ASSERT_EQ(holders.size(), 1u);
        const auto holder = Hold(holders);
        std::chrono::steady_clock::time_point ended;
        std::thread watcher([&] {
            held.WaitForExit(30000);
            LARGE_INTEGER now;
            ::QueryPerformanceCounter(&now);
            childEndStamp = now.QuadPart;
            ended = std::chrono::steady_clock::now();
        });
        EXPECT_FALSE(Take(Dll().deleteChildProcess(child)).error);
        const auto returned = std::chrono::steady_clock::now();
        watcher.join();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(returned - ended);
        const auto afterTheChildsLines = std::chrono::duration_cast<std::chrono::milliseconds>(
            returned - std::chrono::steady_clock::time_point(
                           std::chrono::steady_clock::duration(lastLineBeforeEndDelivered.load())));
        std::printf(
            "%s: announced %lld ms after the child's end and %lld ms after the last line from before it; "
            "%d lines of the grandchild before, %d of them written after the end\n",
            c.what, static_cast<long long>(waited.count()), static_cast<long long>(afterTheChildsLines.count()),
            dripLines.load(), lateDripLinesAtExit.load());
        EXPECT_EQ(ownLinesAtExit.load(), 50) << "the exit came before the child's own lines";
        // Two held streams, a second each, at 2 ms a line: some 1,000 lines from after the end at most.
        EXPECT_LT(afterTheChildsLines, 2500ms);
        EXPECT_LT(lateDripLinesAtExit.load(), 1200);
        EXPECT_FALSE(Take(Dll().killProcess(static_cast<std::int32_t>(holders[0]))).error);
        EXPECT_TRUE(holder[0].WaitForExit(5000));
    }
}

std::atomic<std::int32_t> deletingChild{0};
std::atomic<std::int32_t> deletingExitIndex{-1};
std::atomic<bool> deleteEntered{false}, deleteReturned{false}, deleteFailed{false};
std::atomic<int> deletedChildExits{0};
void DeletedChildExit() { ++deletedChildExits; }
void DeleteOwnChild(const char*, int32_t) {
    if (deleteEntered.exchange(true)) return;
    deleteFailed = Take(Dll().deleteChildProcess(deletingChild)).error;
    // The child is gone from the library's view; its exit callback can still be taken away.
    Take(Dll().removeChildProcessOnExitCallback(deletingChild, deletingExitIndex));
    deleteReturned = true;
}

TEST(Callbacks, ADeleteFromTheChildsOwnCallbackReturnsAndTheChildCanStillBeKilled) {
    // The child writes a line for its first input and then waits for a second one.
    const auto child = Spawn("echo-input 2");
    deletingChild = child;
    deletingExitIndex = Take(Dll().onChildProcessExit(child, DeletedChildExit)).integer;
    Take(Dll().onChildProcessOutput(child, DeleteOwnChild));
    Take(Dll().childProcessSendInput(child, "x"));
    WaitUntil([] { return deleteReturned.load(); }, 10s);
    if (!deleteReturned) Take(Dll().killProcess(child));  // frees the stuck reader before failing
    ASSERT_TRUE(deleteReturned);
    // The delete returned while the child still runs: it did not wait for an announcement that
    // needs the very reader it was called on.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(deleteFailed);
    EXPECT_EQ(Take(Dll().processHasExited(child)).json, "false");
    EXPECT_TRUE(Take(Dll().childProcessHasExited(child)).error) << "the id still names a child";
    const HeldProcess held(static_cast<DWORD>(child));
    EXPECT_FALSE(Take(Dll().killProcess(child)).error);
    EXPECT_TRUE(held.WaitForExit(5000));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(deletedChildExits.load(), 0) << "a removed exit callback was called";
}

std::atomic<int> slowLines{0}, slowLinesAtExit{-1};
void SlowOutput(const char*, int32_t) {
    ::Sleep(2);
    ++slowLines;
}
void SlowExit() { slowLinesAtExit = slowLines.load(); }

TEST(Callbacks, TheExitIsAnnouncedAfterEveryLineToASlowCallback) {
    const auto child = Spawn("lines 3000 20");
    Take(Dll().onChildProcessOutput(child, SlowOutput));
    Take(Dll().onChildProcessExit(child, SlowExit));
    Take(Dll().childProcessSendInput(child, "go"));
    EXPECT_FALSE(Take(Dll().deleteChildProcess(child)).error);
    EXPECT_EQ(slowLines.load(), 3000);
    EXPECT_EQ(slowLinesAtExit.load(), 3000) << "the exit was announced before the last line";
}

TEST(Callbacks, AProgramInQuotationMarksStarts) {
    const std::string quoted = "\"" + Helper() + "\"";
    const auto started = Take(Dll().spawnChildProcess(quoted.c_str(), "exit 4", nullptr));
    ASSERT_FALSE(started.error) << started.message;
    EXPECT_FALSE(Take(Dll().deleteChildProcess(started.integer)).error);
}

// The bytes in use on every heap of this process.
std::size_t HeapBytesInUse() {
    HANDLE heaps[256];
    const DWORD count = ::GetProcessHeaps(256, heaps);
    std::size_t total = 0;
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (!::HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (::HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        }
        ::HeapUnlock(heaps[i]);
    }
    return total;
}

void Unheard(const char*, int32_t) {}
void UnheardExit() {}

TEST(CallbackStress, RegistrationsAndRemovalsOnALiveChildKeepMemoryFlat) {
    const auto child = Spawn("sleep 60000");
    const auto cycle = [child] {
        const auto output = Take(Dll().onChildProcessOutput(child, Unheard));
        Take(Dll().removeChildProcessOnOutputCallback(child, output.integer));
        const auto exit = Take(Dll().onChildProcessExit(child, UnheardExit));
        Take(Dll().removeChildProcessOnExitCallback(child, exit.integer));
    };
    constexpr int cycles = 100000, slice = 10000;
    for (int i = 0; i < 1000; ++i) cycle();
    const std::size_t before = HeapBytesInUse();
    double first = 0, last = 0;
    for (int i = 0; i < cycles; i += slice) {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < slice; ++k) cycle();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i == 0) first = seconds;
        last = seconds;
    }
    const std::size_t after = HeapBytesInUse();
    // Time is the benchmark's to judge; this shows it beside the memory.
    std::printf("%d register/remove cycles: first %d %.1f us/cycle, last %d %.1f us/cycle; heap %zu -> %zu bytes\n",
                cycles, slice, first * 1e6 / slice, slice, last * 1e6 / slice, before, after);
    EXPECT_LT(after, before + 64 * 1024) << "each cycle leaves something behind";
    Finish(child);
}

std::atomic<int> hundredLines{0}, hundredExits{0};
void HundredOutput(const char*, int32_t) { ++hundredLines; }
void HundredExit() { ++hundredExits; }

// Starts a child, hears all its lines and its exit, and deletes it, `count` times.
void RunChildrenOneByOne(int count) {
    for (int i = 0; i < count; ++i) {
        const auto child = Spawn("lines 10 20");
        const auto output = Take(Dll().onChildProcessOutput(child, HundredOutput));
        const auto exit = Take(Dll().onChildProcessExit(child, HundredExit));
        Take(Dll().childProcessSendInput(child, "go"));
        EXPECT_FALSE(Take(Dll().deleteChildProcess(child)).error);
        Take(Dll().removeChildProcessOnOutputCallback(child, output.integer));
        Take(Dll().removeChildProcessOnExitCallback(child, exit.integer));
    }
}

TEST(Callbacks, AHundredChildrenStartedRunAndDeletedLeaveNoHandle) {
    // Warm-up, not counted: what the first children make once for the process.
    RunChildrenOneByOne(5);
    const std::size_t handlesBefore = SteadyHandleCount();
    hundredLines = 0;
    hundredExits = 0;
    RunChildrenOneByOne(100);
    EXPECT_EQ(hundredLines.load(), 100 * 10);
    EXPECT_EQ(hundredExits.load(), 100);
    EXPECT_EQ(SteadyHandleCount(), handlesBefore);
}

// ---- A line without end (its own program run: the peak working set is the process's) ----

std::uint64_t longOffset = 0;  // the one reader thread of the stream writes these
std::size_t longestPiece = 0, longPieces = 0;
bool longMismatch = false;
void LongPiece(const char* value, int32_t) {
    const std::size_t size = std::strlen(value);
    longestPiece = std::max(longestPiece, size);
    ++longPieces;
    for (std::size_t i = 0; i < size && !longMismatch; ++i) {
        if (value[i] != static_cast<char>('a' + (longOffset + i) % 26)) longMismatch = true;
    }
    longOffset += size;
}

PROCESS_MEMORY_COUNTERS MemoryCounters() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return counters;
}

TEST(LongLine, A200MbLineArrivesInPiecesWithTheHostsMemoryBounded) {
    constexpr std::size_t limit = 32 * 1024 * 1024;
    const auto start = MemoryCounters();
    ASSERT_GT(start.WorkingSetSize, 0u);
    ASSERT_LE(start.PeakWorkingSetSize, start.WorkingSetSize + limit) << "run this test in a process of its own";
    constexpr long long repeats = 7692308;  // 26 letters each: 200 MB and a little more
    const auto child =
        Spawn(("repeat " + std::to_string(repeats) + " 6162636465666768696a6b6c6d6e6f707172737475767778797a").c_str());
    Take(Dll().onChildProcessOutput(child, LongPiece));
    Take(Dll().childProcessSendInput(child, "go"));
    EXPECT_FALSE(Take(Dll().deleteChildProcess(child)).error);
    const auto end = MemoryCounters();
    std::printf("%llu bytes in %zu pieces, longest %zu; working set %zu KiB at the start, peak %zu KiB\n",
                static_cast<unsigned long long>(longOffset), longPieces, longestPiece, start.WorkingSetSize / 1024,
                end.PeakWorkingSetSize / 1024);
    EXPECT_EQ(longOffset, 26ULL * repeats);
    EXPECT_FALSE(longMismatch) << "the pieces do not join to the bytes written";
    EXPECT_LE(longestPiece, 1024u * 1024u);
    EXPECT_LE(end.PeakWorkingSetSize, start.WorkingSetSize + limit);
}

// ---- Callbacks with the host's context, the start with options, the wait ----

// What one context saw: its children's lines and exits, each with the id the library passed.
struct Seen {
    std::mutex guard;
    std::vector<std::string> lines;  // "ID out TEXT" / "ID err TEXT"
    std::vector<std::string> exits;  // "ID CODE"
    std::atomic<int> linesAtExit{-1};
    void Line(std::int32_t id, const char* line, int32_t isError) {
        std::lock_guard lock(guard);
        lines.push_back(std::to_string(id) + (isError ? " err " : " out ") + line);
    }
    void Exit(std::int32_t id, std::int32_t code) {
        std::lock_guard lock(guard);
        linesAtExit = static_cast<int>(lines.size());
        exits.push_back(std::to_string(id) + " " + std::to_string(code));
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(guard);
        return lines;
    }
    std::vector<std::string> Exits() {
        std::lock_guard lock(guard);
        return exits;
    }
};
void SeenLine(void* context, int32_t id, const char* line, int32_t isError) {
    static_cast<Seen*>(context)->Line(id, line, isError);
}
void SeenExit(void* context, int32_t id, int32_t code) { static_cast<Seen*>(context)->Exit(id, code); }

Outcome SpawnWithOptions(const char* arguments, const char* options, Seen* seen) {
    return TakeStart([&] {
        return Dll().spawnChildProcessWithOptions(Helper().c_str(), arguments, nullptr, nullptr, nullptr, options,
                                                  seen ? SeenLine : nullptr, seen ? SeenExit : nullptr, seen);
    });
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(ContextCallbacks, ThreeChildrenReachTheirOwnContextWithTheirIdsLinesOfTheFirstInstructionAndExitCodes) {
    // Each child writes its line to both streams at its first instruction and ends at once: only
    // callbacks in place before it ran can hear them.
    Seen seen[3];
    std::int32_t ids[3] = {};
    for (int i = 0; i < 3; ++i) {
        const auto started = SpawnWithOptions(("first " + std::to_string(3 + i)).c_str(), nullptr, &seen[i]);
        ASSERT_FALSE(started.error) << started.message;
        ids[i] = started.integer;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(Take(Dll().deleteChildProcess(ids[i])).error);
        const std::string id = std::to_string(ids[i]);
        EXPECT_EQ(Sorted(seen[i].Lines()), (std::vector<std::string>{id + " err first", id + " out first"}));
        EXPECT_EQ(seen[i].Exits(), std::vector<std::string>{id + " " + std::to_string(3 + i)});
        EXPECT_EQ(seen[i].linesAtExit.load(), 2) << "the exit came before the lines";
    }
}

TEST(ContextCallbacks, RegistrationsRemovedInAnyOrderRemoveExactlyTheirOwn) {
    const auto child = Spawn("echo-input 4");
    Seen a, b, c;
    std::int64_t handles[3] = {};
    Seen* contexts[3] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        const auto registered = Take(Dll().onChildProcessOutputWithContext(child, SeenLine, contexts[i]));
        ASSERT_FALSE(registered.error) << registered.message;
        handles[i] = registered.longInteger;
        EXPECT_EQ(registered.json, std::to_string(handles[i]));
        EXPECT_GT(handles[i], i == 0 ? 0 : handles[i - 1]) << "the same function with another context";
    }
    const std::string id = std::to_string(child);
    const auto send = [&](const char* text, std::size_t a2, std::size_t b2, std::size_t c2) {
        Take(Dll().childProcessSendInput(child, text));
        WaitUntil([&] { return a.Lines().size() >= a2 && b.Lines().size() >= b2 && c.Lines().size() >= c2; }, 10s);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(a.Lines().size(), a2);
        EXPECT_EQ(b.Lines().size(), b2);
        EXPECT_EQ(c.Lines().size(), c2);
    };
    send("x", 1, 1, 1);
    EXPECT_EQ(a.Lines()[0], id + " out 780d0a");
    EXPECT_FALSE(Take(Dll().removeChildProcessCallback(handles[1])).error);  // the middle one first
    send("y", 2, 1, 2);
    EXPECT_FALSE(Take(Dll().removeChildProcessCallback(handles[0])).error);
    send("z", 2, 1, 3);
    for (const std::int64_t gone : {handles[1], handles[0], std::int64_t{0}, std::int64_t{-1}, INT64_MAX}) {
        const auto again = Take(Dll().removeChildProcessCallback(gone));
        EXPECT_TRUE(again.error) << gone;
        EXPECT_EQ(again.message, "No callback registration has the handle " + std::to_string(gone));
    }
    send("w", 2, 1, 4);  // the refused removals changed nothing
    EXPECT_FALSE(Take(Dll().removeChildProcessCallback(handles[2])).error);
    Finish(child);
}

TEST(ContextCallbacks, AnExitCallbackGetsTheCodeOnceAndOneRegisteredLateIsCalledAtOnce) {
    const auto child = Spawn("sleep 30000");
    Seen kept, removed, late;
    const auto keptHandle = Take(Dll().onChildProcessExitWithContext(child, SeenExit, &kept)).longInteger;
    const auto removedHandle = Take(Dll().onChildProcessExitWithContext(child, SeenExit, &removed)).longInteger;
    EXPECT_FALSE(Take(Dll().removeChildProcessCallback(removedHandle)).error);
    EXPECT_FALSE(Take(Dll().killChildProcess(child)).error);
    EXPECT_EQ(Take(Dll().waitForChildProcessExit(child, 10000)).json, "true");
    const std::string id = std::to_string(child);
    EXPECT_EQ(kept.Exits(), std::vector<std::string>{id + " 1"});
    EXPECT_TRUE(removed.Exits().empty());
    // After the announcement: called before the registration returns, with the same code.
    const auto lateHandle = Take(Dll().onChildProcessExitWithContext(child, SeenExit, &late));
    EXPECT_FALSE(lateHandle.error);
    EXPECT_EQ(late.Exits(), std::vector<std::string>{id + " 1"});
    EXPECT_FALSE(Take(Dll().deleteChildProcess(child)).error);
    EXPECT_EQ(kept.Exits().size(), 1u);
    EXPECT_EQ(late.Exits().size(), 1u);
    // Handles stay known until removed, also after the delete.
    EXPECT_FALSE(Take(Dll().removeChildProcessCallback(keptHandle)).error);
    EXPECT_FALSE(Take(Dll().removeChildProcessCallback(lateHandle.longInteger)).error);
    EXPECT_TRUE(Take(Dll().removeChildProcessCallback(lateHandle.longInteger)).error);
}

TEST(ContextCallbacks, TheStartsCallbacksHearAGrandchildUntilTheDeleteAndNoLonger) {
    // Each child ends at once; a process it started holds its streams and writes "late" after
    // 3.5 s, past the announcement. One child is deleted once its exit is announced, the other is
    // left alone.
    Seen deleted, kept;
    const auto first = SpawnWithOptions("grandchild 3500", nullptr, &deleted);
    const auto second = SpawnWithOptions("grandchild 3500", nullptr, &kept);
    ASSERT_FALSE(first.error || second.error);
    Take(Dll().childProcessSendInput(first.integer, "go"));
    Take(Dll().childProcessSendInput(second.integer, "go"));
    EXPECT_FALSE(Take(Dll().deleteChildProcess(first.integer)).error);
    EXPECT_EQ(Take(Dll().waitForChildProcessExit(second.integer, 10000)).json, "true");
    WaitUntil([&] { return kept.Lines().size() >= 2; }, 10s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(kept.Lines(), (std::vector<std::string>{std::to_string(second.integer) + " out parent",
                                                      std::to_string(second.integer) + " out late"}));
    EXPECT_EQ(deleted.Lines(), std::vector<std::string>{std::to_string(first.integer) + " out parent"});
    EXPECT_EQ(deleted.Exits().size(), 1u);
    EXPECT_FALSE(Take(Dll().deleteChildProcess(second.integer)).error);
}

TEST(ContextCallbacks, AWaitTimesOutOrReturnsAndNeverHoldsBackADelete) {
    const auto child = Spawn("sleep 30000");
    EXPECT_EQ(Take(Dll().waitForChildProcessExit(child, 0)).json, "false");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Take(Dll().waitForChildProcessExit(child, 200)).json, "false");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    const auto below = Take(Dll().waitForChildProcessExit(child, -1));
    EXPECT_TRUE(below.error);
    EXPECT_EQ(below.message, "The timeout -1 ms is below 0");

    // One thread waits; another deletes the child meanwhile, which forgets it at once.
    std::atomic<int> waited{-1};
    std::thread waiter([&] { waited = Take(Dll().waitForChildProcessExit(child, 20000)).json == "true"; });
    std::this_thread::sleep_for(100ms);
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        Take(Dll().deleteChildProcess(child));
        deleted = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return Take(Dll().childProcessHasExited(child)).error; }, 5s)) << "not forgotten";
    EXPECT_EQ(waited.load(), -1);
    EXPECT_FALSE(deleted);
    EXPECT_FALSE(Take(Dll().killProcess(child)).error);
    waiter.join();
    deleter.join();
    EXPECT_EQ(waited.load(), 1);
    EXPECT_TRUE(Take(Dll().waitForChildProcessExit(child, 0)).error) << "deleted";
}

// The variables a child wrote, one a line ("NAME=value"), by name.
std::map<std::string, std::string> Variables(const std::vector<std::string>& lines, const std::string& prefix) {
    std::map<std::string, std::string> variables;
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string entry = line.substr(prefix.size());
        const auto equals = entry.find('=', 1);
        variables[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
    }
    return variables;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(StartWithOptions, TheChildSeesTheEnvironmentExactlyAsGiven) {
    ::SetEnvironmentVariableW(L"KDWB_REMOVED", L"host's");
    ::SetEnvironmentVariableW(L"KDWB_CHANGED", L"host's");
    ::SetEnvironmentVariableW(L"KDWB_KEPT", L"host's");
    Seen changed, whole;
    // Names compare without case: "kdwb_changed" replaces KDWB_CHANGED, "Kdwb_Removed" removes.
    const auto first = SpawnWithOptions(
        "environment",
        R"({"environment":{"KDWB_GIVEN":"given","kdwb_changed":"changed","Kdwb_Removed":null,"KDWB_ABSENT":null}})",
        &changed);
    const auto second = SpawnWithOptions(
        "environment", R"({"inheritEnvironment":false,"environment":{"b":"2","A":"1","KDWB_GIVEN":"x=y"}})", &whole);
    ASSERT_FALSE(first.error) << first.message;
    ASSERT_FALSE(second.error) << second.message;
    Take(Dll().deleteChildProcess(first.integer));
    Take(Dll().deleteChildProcess(second.integer));

    auto variables = Variables(changed.Lines(), std::to_string(first.integer) + " out ");
    EXPECT_EQ(variables["KDWB_GIVEN"], "given");
    EXPECT_EQ(variables["kdwb_changed"], "changed");
    EXPECT_EQ(variables["KDWB_KEPT"], "host's");
    for (const auto& [name, value] : variables) {
        EXPECT_NE(Upper(name), "KDWB_REMOVED");
        if (Upper(name) == "KDWB_CHANGED") {
            EXPECT_EQ(name, "kdwb_changed") << "only the given spelling is left";
        }
    }
    EXPECT_FALSE(variables["SystemRoot"].empty()) << "the host's own variables are kept";

    // Without inheritance the child has the given variables alone, but for what Wine adds itself
    // (its own WINE variables, SystemDrive and SystemRoot); Windows adds none.
    variables = Variables(whole.Lines(), std::to_string(second.integer) + " out ");
    EXPECT_EQ(variables["A"], "1");
    EXPECT_EQ(variables["b"], "2");
    EXPECT_EQ(variables["KDWB_GIVEN"], "x=y");
    for (const auto& [name, value] : variables) {
        if (name == "A" || name == "b" || name == "KDWB_GIVEN") continue;
        EXPECT_TRUE(name.rfind("WINE", 0) == 0 || name == "SystemDrive" || name == "SystemRoot") << name;
    }
    ::SetEnvironmentVariableW(L"KDWB_REMOVED", nullptr);
    ::SetEnvironmentVariableW(L"KDWB_CHANGED", nullptr);
    ::SetEnvironmentVariableW(L"KDWB_KEPT", nullptr);
}

// The "job" line of a child started with `options`: its priority class and its job's limits.
std::string JobLine(const char* options) {
    Seen seen;
    const auto started = SpawnWithOptions("job", options, &seen);
    EXPECT_FALSE(started.error) << started.message;
    if (started.error) return started.message;
    Take(Dll().deleteChildProcess(started.integer));
    const auto lines = seen.Lines();
    const std::string prefix = std::to_string(started.integer) + " out ";
    return lines.empty() ? "" : lines[0].substr(prefix.size());
}

bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(StartWithOptions, TheJobAndThePriorityAreInPlaceAtTheChildsFirstInstruction) {
    // Wine's job query from inside gives no limits (flags 0, as it enforces neither the memory nor
    // the process limit): there the limits are followed through the start's seam (win32_tests).
    // JOB_OBJECT_LIMIT_ACTIVE_PROCESS 0x8, JOB_OBJECT_LIMIT_JOB_MEMORY 0x200,
    // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x2000; the immediate job is the one the child sees.
    const struct {
        const char* options;
        const char* line;
    } cases[] = {
        {R"({"priority":128,"memoryLimitMb":300,"maxProcesses":4})",
         "priority 128 job 1 queried 1 flags 208 memory 314572800 processes 4"},
        {R"({"killOnHostExit":true,"priority":16384})",
         "priority 16384 job 1 queried 1 flags 2000 memory 0 processes 0"},
        {R"({"killOnHostExit":true,"maxProcesses":2})", "priority 32 job 1 queried 1 flags 8 memory 0 processes 2"},
        {R"({"newProcessGroup":true,"priority":64})", "priority 64 job 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string expected = c.line;
        const std::string wanted = UnderWine() ? expected.substr(0, expected.find(" queried")) : expected;
        EXPECT_EQ(JobLine(c.options).substr(0, wanted.size()), wanted);
    }
}

TEST(StartWithOptions, AChildAndItsGrandchildEndWhenTheHostIsTerminated) {
    // A host of its own (the helper, which loads the library) starts "tree 1" with killOnHostExit
    // and says its child's id; the test then ends that host alone.
    Seen seen;
    const auto host = SpawnWithOptions("job-host 60000", nullptr, &seen);
    ASSERT_FALSE(host.error) << host.message;
    ASSERT_TRUE(WaitUntil([&] { return !seen.Lines().empty(); }, 10s));
    const std::string line = seen.Lines()[0];
    const std::string prefix = std::to_string(host.integer) + " out child ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const auto child = static_cast<std::int32_t>(std::stol(line.substr(prefix.size())));
    std::vector<DWORD> grandchildren;
    WaitUntil(
        [&] {
            const std::string text = Take(Dll().getProcessChildren(child)).text;
            if (!text.empty() && text != "<null>") grandchildren = {static_cast<DWORD>(std::stoul(text))};
            return !grandchildren.empty();
        },
        10s);
    ASSERT_EQ(grandchildren.size(), 1u);
    const HeldProcess heldChild(static_cast<DWORD>(child));
    const auto heldGrandchild = Hold(grandchildren);
    const HANDLE hostProcess = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(host.integer));
    ASSERT_NE(hostProcess, nullptr);
    ASSERT_TRUE(::TerminateProcess(hostProcess, 7));
    ::CloseHandle(hostProcess);
    EXPECT_TRUE(heldChild.WaitForExit(10000)) << "the host's child outlived it";
    EXPECT_TRUE(heldGrandchild[0].WaitForExit(10000)) << "the host's grandchild outlived it";
    EXPECT_EQ(Take(Dll().waitForChildProcessExit(host.integer, 10000)).json, "true");
    EXPECT_EQ(seen.Exits(), std::vector<std::string>{std::to_string(host.integer) + " 7"});
    Take(Dll().deleteChildProcess(host.integer));
    KillById(static_cast<DWORD>(child));
    KillById(grandchildren[0]);
}

TEST(StartWithOptions, AProcessorRateCapStartsACappedChildOrFailsLeavingNothing) {
    // Wine refuses the cap (error 87): the child, made suspended, is then ended before it ran.
    const auto self = static_cast<std::int32_t>(::GetCurrentProcessId());
    const std::string before = Take(Dll().getProcessChildren(self)).text;
    Seen seen;
    const auto started = SpawnWithOptions("job", R"({"cpuRatePercent":50})", &seen);
    if (started.error) {
        std::printf("cpuRatePercent refused: %s\n", started.message.c_str());
        char text[256] = {};
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_INVALID_PARAMETER,
                         0, text, sizeof text, nullptr);
        std::string expected = text;
        while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r' || expected.back() == '.')) {
            expected.pop_back();
        }
        EXPECT_TRUE(started.message.starts_with("Cannot start ")) << started.message;
        EXPECT_TRUE(started.message.ends_with(": " + expected)) << started.message;
        EXPECT_TRUE(WaitUntil([&] { return Take(Dll().getProcessChildren(self)).text == before; }, 5s))
            << "the suspended child was left behind";
        EXPECT_TRUE(seen.Lines().empty() && seen.Exits().empty());
    } else {
        Take(Dll().deleteChildProcess(started.integer));
        ASSERT_FALSE(seen.Lines().empty());
        EXPECT_NE(seen.Lines()[0].find(" job 1 "), std::string::npos) << seen.Lines()[0];
    }
}

}  // namespace
