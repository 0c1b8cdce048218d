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
#include <cstring>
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
    const auto outcome = Take(Dll().spawnChildProcess(Helper().c_str(), arguments, nullptr));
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
    // [A, B, A, C, D]: the failed registration still counts.
    EXPECT_EQ(Take(Dll().onChildProcessOutput(child, OutputD)).integer, 4);

    EXPECT_FALSE(Take(Dll().removeChildProcessOnOutputCallback(child, 0)).error);  // [B, A, C, D]
    EXPECT_EQ(Take(Dll().onChildProcessOutput(child, OutputB)).integer, 0);
    EXPECT_FALSE(Take(Dll().removeChildProcessOnOutputCallback(child, 3)).error);  // D: [B, A, C, B]
    EXPECT_TRUE(Take(Dll().removeChildProcessOnOutputCallback(child, 4)).error);
    EXPECT_TRUE(Take(Dll().removeChildProcessOnOutputCallback(child, -1)).error);
    EXPECT_TRUE(Take(Dll().onChildProcessOutput(child, nullptr)).error);

    EXPECT_EQ(Take(Dll().onChildProcessExit(child, ExitE)).integer, 0);
    EXPECT_EQ(Take(Dll().onChildProcessExit(child, ExitF)).integer, 1);
    EXPECT_TRUE(Take(Dll().removeChildProcessOnExitCallback(child, 5)).error);
    EXPECT_FALSE(Take(Dll().removeChildProcessOnExitCallback(child, 1)).error);
    EXPECT_FALSE(Take(Dll().removeChildProcessOnExitCallback(child, 0)).error);
    Finish(child);
    // Four entries are left, and then none.
    EXPECT_FALSE(Take(Dll().removeChildProcessOnOutputCallback(child, 0)).error);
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

std::atomic<int> ownLines{0}, ownLinesAtExit{-1}, dripLines{0};
void SlowChatter(const char* value, int32_t) {
    ::Sleep(2);
    if (std::string_view(value) == "own") ++ownLines;
    else ++dripLines;
}
void ChatterExit() { ownLinesAtExit = ownLines.load(); }

TEST(Callbacks, AGrandchildThatKeepsWritingHoldsTheExitBackByAboutASecondAStream) {
    // The child starts a process that inherits both streams and writes a line every millisecond
    // for 20 s, writes 50 lines of its own and ends; each line takes the host 2 ms.
    const auto child = Spawn("chatter 50 20000");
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
        ended = std::chrono::steady_clock::now();
    });
    EXPECT_FALSE(Take(Dll().deleteChildProcess(child)).error);
    const auto returned = std::chrono::steady_clock::now();
    watcher.join();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(returned - ended);
    std::printf("announced %lld ms after the child's end, %d lines of the grandchild before\n",
                static_cast<long long>(waited.count()), dripLines.load());
    EXPECT_EQ(ownLinesAtExit.load(), 50) << "the exit came before the child's own lines";
    EXPECT_LT(waited, 2500ms);
    EXPECT_FALSE(Take(Dll().killProcess(static_cast<std::int32_t>(holders[0]))).error);
    EXPECT_TRUE(holder[0].WaitForExit(5000));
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

}  // namespace
