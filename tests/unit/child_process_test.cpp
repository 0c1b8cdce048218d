#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "child_process/graceful_stop.h"
#include "fake_child_launcher.h"
#include "library_threads.h"
#include "fake_process_service.h"
#include "test_bounds.h"
#include "result/host_output.h"
#include "result/results.h"
#include "result/text_code_page.h"
#include "outcome.h"
#include "text.h"
#include "wait_until.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::ChildProcess::ChildProcesses;
using Bridge::Process::ChildProcess::Completion;
using Bridge::Process::ChildProcess::DLLInterface;
using Bridge::Process::ChildProcess::OutputItem;
using Bridge::Result::Results;
using Bridge::Testing::FakeLauncherScope;
using namespace std::chrono_literals;

using Bridge::Failure;
using Bridge::Testing::Outcome;
using Bridge::Testing::Take;
using Bridge::Testing::WaitUntil;

// A started fake child with its record, ended and removed when the test is done. The drain bound
// is short, so that a test whose child leaves its streams held does not wait a second for each.
class ChildTest : public ::testing::Test {
protected:
    FakeLauncherScope fake;
    Bridge::Testing::TestBounds bounds{100, 5000};
    // Shared pointers keep the records usable after an export has dropped them from the registry,
    // which the delete tests rely on. An entry may be null when the id it was looked up by had no
    // record.
    std::vector<std::shared_ptr<Bridge::Process::ChildProcess::ChildProcess>> started;

    // Uses a non-fatal check because the fatal ones need a function that returns void. A failed
    // start is therefore reported and the test goes on with whatever id the outcome holds.
    std::int32_t Spawn() {
        const auto outcome = Take(DLLInterface::SpawnChildProcess(u"worker.exe", u"--mode fast", u"C:\\Apps"));
        EXPECT_FALSE(outcome.error) << outcome.message;
        started.push_back(ChildProcesses::Get(outcome.integer));
        return outcome.integer;
    }
    void TearDown() override {
        for (auto& record : started) {
            if (!record) continue;
            // Also reached for children the test has already ended or deleted, so both End and
            // Remove have to put up with being called again. Ending comes first, so that no child
            // is left running when its record goes.
            if (record->IsStarted()) static_cast<Bridge::Testing::FakeStartedProcess&>(record->GetNative()).End(0);
            ChildProcesses::Remove(*record);
        }
    }
};

TEST_F(ChildTest, SpawnPassesTheRequestAndStoresTheChildId) {
    const auto id = Spawn();
    // A fresh launcher numbers its children from 500, and the fixture builds a new launcher for
    // each test, so the first id is fixed.
    EXPECT_EQ(id, 500);
    const auto request = fake.launcher.Requests().back();
    EXPECT_EQ(request.fileName, u"worker.exe");
    EXPECT_EQ(request.arguments, u"--mode fast");
    EXPECT_EQ(request.workingDirectory, u"C:\\Apps");
    EXPECT_FALSE(request.userName.has_value());
    EXPECT_EQ(Take(DLLInterface::ChildProcessHasExited(id)).json, "false");
}

TEST_F(ChildTest, AbsentAndEmptyTextsMeanNoArgumentsAndTheHostsDirectory) {
    const auto outcome = Take(DLLInterface::SpawnChildProcess(u"worker.exe", std::nullopt, u""));
    started.push_back(ChildProcesses::Get(outcome.integer));
    const auto request = fake.launcher.Requests().back();
    EXPECT_EQ(request.arguments, u"");
    // An empty directory text is passed on as no directory at all, while absent arguments become
    // an empty text: the two parameters are normalised in opposite directions.
    EXPECT_FALSE(request.workingDirectory.has_value());
}

TEST_F(ChildTest, LinesReachListenersInOrderAndTheExitComesAfterTheLastOne) {
    const auto id = Spawn();
    auto record = ChildProcesses::Get(id);
    auto& child = fake.launcher.Last();
    std::mutex guard;
    std::vector<std::string> events;
    record->GetIo().onOutput([&](const OutputItem& item) {
        std::lock_guard lock(guard);
        events.push_back((item.IsError() ? "err " : "out ") + Narrow(item.GetValue()));
    });
    Completion announced;
    bool exitedInListener = false;
    EXPECT_TRUE(record->OnExit([&] {
        // Samples the flag from inside the listener: by the time a listener hears of the exit,
        // HasExited must already be true.
        exitedInListener = record->HasExited();
        std::lock_guard lock(guard);
        events.push_back("exit");
        announced.Set();
    }));
    // The three writes split the text at awkward places. "\r\n" counts as one break, the "\n" that
    // opens the second write then ends an empty line, and "last" has no break and is delivered
    // when the stream ends: "one", "two", "", "last".
    child.output.Write("one\ntwo\r\n");
    child.output.Write("\nlast");
    // A lone carriage return ends a line too, so standard error yields a single "oops" and no
    // empty line after it.
    child.error.Write("oops\r");
    child.End(3);
    ASSERT_TRUE(announced.WaitFor(5s));
    EXPECT_TRUE(exitedInListener);
    std::lock_guard lock(guard);
    // Four output lines, one error line and the exit. The two streams have readers of their own,
    // so their lines may interleave differently from run to run; the order is compared per stream,
    // and just the exit has a fixed place.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events.back(), "exit");
    std::vector<std::string> out, err;
    for (const auto& e : events) {
        if (e.rfind("out ", 0) == 0) out.push_back(e.substr(4));
        if (e.rfind("err ", 0) == 0) err.push_back(e.substr(4));
    }
    EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "", "last"}));
    EXPECT_EQ(err, (std::vector<std::string>{"oops"}));
    EXPECT_EQ(Take(DLLInterface::GetChildProcessExitCode(id)).integer, 3);
    EXPECT_EQ(Take(DLLInterface::ChildProcessHasExited(id)).json, "true");
}

TEST_F(ChildTest, AListenerRegisteredAfterTheAnnouncementIsNeverCalled) {
    const auto id = Spawn();
    auto record = ChildProcesses::Get(id);
    fake.launcher.Last().End(0);
    WaitUntil([&] { return record->HasExited(); }, 5s, 10ms);
    // Once HasExited is true the list of listeners is closed, so the registration below must
    // report false and must not store a listener that nobody would call.
    ASSERT_TRUE(record->HasExited());
    std::atomic<bool> called{false};
    EXPECT_FALSE(record->OnExit([&] { called = true; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(called);
}

TEST_F(ChildTest, TheAnnouncementIsAtomicWithRegistration) {
    // Each round races registrations against the exit; every listener that was told it would be
    // called is called exactly once, and no other is.
    for (int round = 0; round < 20; ++round) {
        const auto id = Spawn();
        auto record = ChildProcesses::Get(id);
        auto& child = fake.launcher.Last();
        constexpr int listeners = 200;
        std::vector<std::atomic<int>> calls(listeners);
        // Written by the registrar alone and read after its join. Elements of vector<bool> share
        // bytes, so a second writer, even to another index, would be a data race.
        std::vector<bool> promised(listeners, false);
        std::thread registrar([&] {
            for (int i = 0; i < listeners; ++i) promised[i] = record->OnExit([&calls, i] { ++calls[i]; });
        });
        // Ends the child while the registrar is still somewhere in its loop. Wherever the exit
        // falls, OnExit has to return true for the listeners before that point and false for those
        // after it.
        child.End(0);
        registrar.join();
        WaitUntil([&] { return record->HasExited(); }, 2500ms, 5ms);
        std::this_thread::sleep_for(20ms);  // the listeners run after the flag is set
        for (int i = 0; i < listeners; ++i)
            ASSERT_EQ(calls[i].load(), promised[i] ? 1 : 0) << "round " << round << " listener " << i;
    }
}

TEST_F(ChildTest, TheDrainWaitIsBoundedAndLateLinesStillArrive) {
    bounds.drain = 300;
    const auto id = Spawn();
    auto record = ChildProcesses::Get(id);
    auto& child = fake.launcher.Last();
    std::atomic<bool> lateLine{false};
    Completion announced;
    record->GetIo().onOutput([&](const OutputItem& item) {
        if (item.GetValue() == u"late") lateLine = announced.IsSet();
    });
    record->OnExit([&] { announced.Set(); });
    const auto start = std::chrono::steady_clock::now();
    child.End(0, /*keepStreams=*/true);  // a grandchild still holds both streams
    ASSERT_TRUE(announced.WaitFor(5s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 580ms);  // the bound for each of the two streams
    EXPECT_LT(waited, 2600ms);
    EXPECT_FALSE(child.output.askedDuringRead || child.error.askedDuringRead) << "the pipe was asked during a read";
    child.output.Write("late\n");
    child.output.Close();
    child.error.Close();
    WaitUntil([&] { return lateLine.load(); }, 2s, 10ms);
    EXPECT_TRUE(lateLine);
}

TEST_F(ChildTest, ChildrenThatEndAtOnceAreAnnouncedOnce) {
    // The watcher may reach the drain wait before the readers have started; it must still cover them.
    std::vector<std::shared_ptr<std::atomic<int>>> counts;
    for (int i = 0; i < 50; ++i) {
        FakeLauncherScope* scope = &fake;
        (void)scope;
        // The counter is shared with its listener, so it stays valid however late the listener
        // runs, and a second call would still be counted.
        auto count = std::make_shared<std::atomic<int>>(0);
        counts.push_back(count);
        const auto id = Spawn();
        auto record = ChildProcesses::Get(id);
        record->OnExit([count] { ++*count; });
        fake.launcher.Last().End(0);
    }
    for (auto& record : started) {
        WaitUntil([&] { return record->HasExited(); }, 2500ms, 5ms);
    }
    // Gives the listeners time to run after the flag is set, and a wrongful second announcement
    // time to show up as a count of 2.
    std::this_thread::sleep_for(20ms);
    for (const auto& count : counts) EXPECT_EQ(count->load(), 1);
}

TEST_F(ChildTest, InputLinesAreWrittenWholeAndAbsentTextIsTheBreakAlone) {
    const auto id = Spawn();
    auto& child = fake.launcher.Last();
    EXPECT_FALSE(Take(DLLInterface::ChildProcessSendInput(id, u"status")).error);
    // An absent text still sends a line, an empty one, which is how a host presses Enter.
    EXPECT_FALSE(Take(DLLInterface::ChildProcessSendInput(id, std::nullopt)).error);
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([id] {
            for (int i = 0; i < 50; ++i) Take(DLLInterface::ChildProcessSendInput(id, u"concurrent line"));
        });
    }
    // Joining first means that the input is complete when it is counted.
    for (auto& sender : senders) sender.join();
    EXPECT_FALSE(child.overlappingWrites) << "two lines were written at once";
    {
        std::lock_guard lock(child.inputGuard);
        // Two single lines plus 8 threads with 50 lines each make 402. The first two were sent
        // before the threads started, so their positions are fixed and can be checked by index.
        ASSERT_EQ(child.input.size(), 402u);
        EXPECT_EQ(child.input[0], u"status");
        EXPECT_EQ(child.input[1], u"");
    }
    child.inputClosed = true;
    const auto closed = Take(DLLInterface::ChildProcessSendInput(id, u"more"));
    EXPECT_TRUE(closed.error);
    EXPECT_EQ(closed.message, "The pipe is being closed");
}

TEST_F(ChildTest, ALineTheChildDoesNotTakeInTimeFailsSayingHowMuchWentIn) {
    bounds.input = 200;
    const auto id = Spawn();
    auto& child = fake.launcher.Last();
    const auto full = [&](std::size_t taken) {
        std::lock_guard lock(child.inputGuard);
        child.inputFull = true;
        child.takenWhenFull = taken;
    };
    full(0);
    const auto start = std::chrono::steady_clock::now();
    const auto none = Take(DLLInterface::ChildProcessSendInput(id, u"status"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(
        none.message,
        "The child process 500 did not take the line within 200 ms: 0 of the line's 8 bytes (with its line break) "
        "went in");
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s);
    // Nothing of it went in: the next line goes in whole once the child reads again.
    child.TakeInput();
    EXPECT_FALSE(Take(DLLInterface::ChildProcessSendInput(id, u"again")).error);
    full(3);
    EXPECT_EQ(
        Take(DLLInterface::ChildProcessSendInput(id, u"status")).message,
        "The child process 500 did not take the line within 200 ms: 3 of the line's 8 bytes (with its line break) "
        "went in");
    // A line cut off stays so in the child's input; a later one would join it.
    child.TakeInput();
    EXPECT_EQ(
        Take(DLLInterface::ChildProcessSendInput(id, u"later")).message,
        "The standard input of the child process 500 holds a line cut off after 3 of the line's 8 bytes (with its "
        "line break): no later line is written to it");
    std::lock_guard lock(child.inputGuard);
    EXPECT_EQ(child.input, std::vector<std::u16string>{u"again"});
}

TEST_F(ChildTest, AKillADeleteOrTheChildsEndFreesItsSendersAtOnce) {
    // One sender waits in the write to a full input, a second one for its turn; neither for long.
    bounds.input = 20000;
    Bridge::Testing::FakeProcessScope processes;  // the kill's walk finds no process that the child started
    const struct {
        const char* what;
        void (*act)(std::int32_t id, Bridge::Testing::FakeStartedProcess& child);
        const char* inWrite;
        const char* waitingTurn;
    } cases[] = {
        {"killed", [](std::int32_t id, auto&) { EXPECT_FALSE(Take(DLLInterface::KillChildProcess(id)).error); },
         "ended before it took the line", "ended before it took the line"},
        {"ended by itself", [](std::int32_t, auto& child) { child.End(0, /*keepStreams=*/true); },
         "ended before it took the line", "ended before it took the line"},
        {"deleted",
         [](std::int32_t id, auto& child) {
             std::thread([id] { Take(DLLInterface::DeleteChildProcess(id)); }).detach();
             WaitUntil([&] { return child.InputWaiters() == 0; }, 5s, 1ms);
             child.End(0);  // the delete returns once the child has ended
         },
         "was deleted before it took the line", "was deleted: the line was not written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = Spawn();
        auto& child = fake.launcher.Last();
        {
            std::lock_guard lock(child.inputGuard);
            child.inputFull = true;
        }
        std::string messages[2];
        std::vector<std::thread> senders;
        for (auto& message : messages) {
            senders.emplace_back(
                [&message, id] { message = Take(DLLInterface::ChildProcessSendInput(id, u"x")).message; });
            WaitUntil([&] { return child.InputWaiters() == 1; }, 5s, 1ms);  // the first one is in the write
        }
        std::this_thread::sleep_for(20ms);  // the second one waits for its turn
        const auto start = std::chrono::steady_clock::now();
        c.act(id, child);
        for (auto& sender : senders) sender.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        const std::string named = "The child process " + std::to_string(id) + " ";
        EXPECT_EQ(messages[0].rfind(named + c.inWrite, 0), 0u) << messages[0];
        EXPECT_EQ(messages[1].rfind(named + c.waitingTurn, 0), 0u) << messages[1];
    }
}

TEST_F(ChildTest, ASenderWaitsForNoOtherChildAndForItsTurnNoLongerThanTheBound) {
    const auto blocked = Spawn();
    auto& blockedChild = fake.launcher.Last();
    const auto other = Spawn();
    {
        std::lock_guard lock(blockedChild.inputGuard);
        blockedChild.inputFull = true;
    }
    std::string first;
    std::thread sender(
        [&first, blocked] { first = Take(DLLInterface::ChildProcessSendInput(blocked, u"held")).message; });
    WaitUntil([&] { return blockedChild.InputWaiters() == 1; }, 5s, 1ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Take(DLLInterface::ChildProcessSendInput(other, u"free")).error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "a sender waited for another child's";
    bounds.input = 300;  // for the next sender alone: the first one read its bound when it began
    start = std::chrono::steady_clock::now();
    const auto second = Take(DLLInterface::ChildProcessSendInput(blocked, u"behind"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(second.message,
              "The child process 500 did not take an earlier line within 300 ms: this line was not written");
    blockedChild.TakeInput();
    sender.join();
    EXPECT_EQ(first, "");
    std::lock_guard lock(blockedChild.inputGuard);
    EXPECT_EQ(blockedChild.input, std::vector<std::u16string>{u"held"});
}

TEST_F(ChildTest, TheExitCodeIsAnErrorWhileRunning) {
    const auto id = Spawn();
    const auto running = Take(DLLInterface::GetChildProcessExitCode(id));
    EXPECT_TRUE(running.error);
    EXPECT_EQ(running.message, "The child process has not exited yet");
}

TEST_F(ChildTest, AFailedStartSaysWhatItStartedAndLeavesNoRecordBehind) {
    const std::u16string endless(5000, u'a');
    const struct {
        std::u16string program;
        std::string message;
    } cases[] = {
        {u"C:\\Apps\\missing worker.exe",
         "Cannot start C:\\Apps\\missing worker.exe: The system cannot find the file specified"},
        {u"", "Cannot start a program without a name: The system cannot find the file specified"},
        {endless, "Cannot start the program whose name of 5000 characters begins " + std::string(1024, 'a') +
                      ": The system cannot find the file specified"},
    };
    for (const auto& c : cases) {
        fake.launcher.failNext = Bridge::Failure(u"The system cannot find the file specified", 2);
        const auto outcome = Take(DLLInterface::SpawnChildProcess(c.program, std::nullopt, std::nullopt));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, c.message);
    }
    EXPECT_EQ(ChildProcesses::Get(0), nullptr);
    EXPECT_TRUE(Take(DLLInterface::ChildProcessHasExited(0)).error);
}

TEST_F(ChildTest, IdZeroNamesNoChildWhileStartsRunAndFail) {
    // Four host threads call every kind of export with id 0 while 200 starts run, a third of
    // them failing; none may reach a child, and none may wait for a start that never finishes.
    fake.launcher.failEvery = 3;
    fake.launcher.pause = std::chrono::microseconds(200);
    std::atomic<bool> stop{false};
    std::atomic<int> reached{0}, calls{0};
    std::mutex messageGuard;
    std::string unexpected;
    constexpr int racers = 4;
    // Held by pointer because the vector grows while threads already use earlier entries; moving
    // the Completion objects themselves would leave those threads with stale addresses.
    std::vector<std::unique_ptr<Completion>> finished;
    std::vector<std::thread> threads;
    for (int t = 0; t < racers; ++t) {
        finished.push_back(std::make_unique<Completion>());
        threads.emplace_back([&, done = finished.back().get()] {
            while (!stop) {
                // The braces run the five exports one after the other, in the order written,
                // before the first outcome is examined. The delete comes first because it is the
                // one that could block on a pending start.
                for (const auto handle :
                     {DLLInterface::DeleteChildProcess(0), DLLInterface::ChildProcessSendInput(0, u"smuggled"),
                      DLLInterface::KillChildProcess(0), DLLInterface::ChildProcessHasExited(0),
                      DLLInterface::GetChildProcessExitCode(0)}) {
                    const auto outcome = Take(handle);
                    ++calls;
                    // Success is not the only wrong answer: an error with another message would
                    // mean that id 0 had been found and had then failed for some other reason.
                    if (!outcome.error || outcome.message != "No child process has the id 0") {
                        ++reached;
                        std::lock_guard lock(messageGuard);
                        unexpected = outcome.error ? outcome.message : "a success";
                    }
                }
            }
            done->Set();
        });
    }
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 200; ++i) {
        const auto outcome = Take(DLLInterface::SpawnChildProcess(u"worker.exe", std::nullopt, std::nullopt));
        if (outcome.error) continue;
        ids.push_back(outcome.integer);
        started.push_back(ChildProcesses::Get(outcome.integer));
    }
    stop = true;
    bool allReturned = true;
    // The wait stands on the left of the && so that it is carried out for each thread, even after
    // an earlier one has timed out.
    for (auto& done : finished) allReturned = done->WaitFor(10s) && allReturned;
    for (auto& thread : threads) {
        // A thread stuck in an export would make join hang for good. Detaching lets the test go on
        // and report the failure below.
        if (allReturned) thread.join();
        else thread.detach();
    }
    ASSERT_TRUE(allReturned) << "a call with id 0 waited for a start that never finished";
    // Guards against an empty success: without a single completed call, zero children reached
    // would prove nothing.
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(reached.load(), 0) << unexpected;
    // With each third of the 200 starts failing, numbers 3, 6 and so on up to 198 are lost: 66
    // failures, 134 children.
    EXPECT_EQ(ids.size(), 134u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        auto record = ChildProcesses::Get(ids[i]);
        ASSERT_NE(record, nullptr) << "a started child is unreachable by its own id";
        auto& child = static_cast<Bridge::Testing::FakeStartedProcess&>(record->GetNative());
        EXPECT_FALSE(child.HasEnded()) << "a kill of id 0 reached it";
        std::lock_guard lock(child.inputGuard);
        // The child must be untouched in both ways: not ended by the kills and not sent the text
        // that was meant for id 0.
        EXPECT_TRUE(child.input.empty()) << "input for id 0 reached it";
    }
}

// Starts threads as the platform does, but refuses the one numbered `refused` (from 1).
class RefusingThreads final : public Bridge::LibraryThreads {
public:
    // The swap is the last member, so the counter is ready before the object takes over the
    // starting of threads, and the swap is undone before the counter goes away.
    explicit RefusingThreads(int refused) : refused_(refused), swap_(*this) {}
    void Start(std::function<void()> body) override {
        // Counts before it compares, so the first start is number 1. With 2, the first thread
        // starts, the second is refused and later ones start again.
        if (++started_ == refused_)
            throw Bridge::Failure(u"Not enough memory resources are available to process this command", 8);
        std::thread(std::move(body)).detach();
    }

private:
    const int refused_;
    std::atomic<int> started_{0};
    Bridge::Testing::SeamSwap<Bridge::LibraryThreads> swap_;
};

TEST_F(ChildTest, AThreadThatCannotStartEndsTheChildAndLeavesNothingToWaitOn) {
    const char* threads[] = {"standard-output reader", "standard-error reader", "exit watcher"};
    // The starts are expected in the order of the names above, so each round leaves a different
    // number of threads already running when the refusal comes: none, one reader, or both readers.
    for (int refused = 1; refused <= 3; ++refused) {
        SCOPED_TRACE(threads[refused - 1]);
        const int endingsBefore = fake.launcher.endings;
        std::int32_t id = 0;
        {
            // Lives in its own block so that ordinary thread starting is back before the checks.
            // The launcher is asked for the id because a failed outcome carries none.
            const RefusingThreads refusing(refused);
            const auto outcome = Take(DLLInterface::SpawnChildProcess(u"worker.exe", std::nullopt, std::nullopt));
            EXPECT_TRUE(outcome.error);
            EXPECT_EQ(outcome.message, "Not enough memory resources are available to process this command");
            id = fake.launcher.LastId();
        }
        // The process had already been created when the thread was refused, so the failed spawn
        // has to end it itself; the host never gets an id with which to do so.
        EXPECT_EQ(fake.launcher.endings.load(), endingsBefore + 1) << "the child was left running";
        EXPECT_EQ(ChildProcesses::Get(id), nullptr);
        // A record left behind without a watcher would make this delete wait for an exit that is
        // never announced. It must fail at once for want of a record.
        const auto deleted = Take(DLLInterface::DeleteChildProcess(id));
        EXPECT_EQ(deleted.message, "No child process has the id " + std::to_string(id));
    }
}

// What a host's context sees of a start that fails: the first line holds its reader until the
// test releases it; a line that comes once the host had the failure (and freed the context) is late.
struct FailedStartContext {
    Completion entered, release;
    std::atomic<bool> freed{false};
    std::atomic<int> late{0};
};

void HoldFirstLine(void* context, std::int32_t, const char* line, std::int32_t) {
    auto& seen = *static_cast<FailedStartContext*>(context);
    if (seen.freed) ++seen.late;
    if (std::string(line) == "first") {
        seen.entered.Set();
        seen.release.Wait();
    }
}

TEST_F(ChildTest, AStartWhoseThreadCannotStartCallsNoContextCallbackOnceItHasFailed) {
    fake.launcher.firstOutput = "first\nsecond\n";
    const char* threads[] = {"standard-error reader", "exit watcher"};  // the standard-output reader runs
    for (int refused = 2; refused <= 3; ++refused) {
        SCOPED_TRACE(threads[refused - 2]);
        FailedStartContext context;
        std::atomic<bool> returned{false};
        const RefusingThreads refusing(refused);
        std::thread starter([&] {
            const auto outcome =
                Take(DLLInterface::SpawnChildProcessWithOptions(u"worker.exe", std::nullopt, std::nullopt, std::nullopt,
                                                                std::nullopt, u"{}", HoldFirstLine, nullptr, &context));
            EXPECT_TRUE(outcome.error);
            context.freed = true;  // the host lets go of the context of a start that failed
            returned = true;
        });
        // The reader holds the first line, or the failed start had ended the callback before it.
        WaitUntil([&] { return context.entered.IsSet() || returned; }, 5s);
        std::this_thread::sleep_for(100ms);
        context.release.Set();
        starter.join();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(context.late.load(), 0) << "a line reached the context after the start had failed";
    }
}

TEST_F(ChildTest, CredentialsReachTheStartAndThePasswordIsWipedAfterIt) {
    const auto outcome =
        Take(DLLInterface::SpawnChildProcessAsUser(u"worker.exe", u"", std::nullopt, u"svc-worker", u"s3cret!"));
    ASSERT_FALSE(outcome.error) << outcome.message;
    auto record = ChildProcesses::Get(outcome.integer);
    started.push_back(record);
    const auto request = fake.launcher.Requests().back();
    EXPECT_EQ(request.userName, u"svc-worker");
    // The launcher's stored request still holds the password although the record has been wiped,
    // so it can be used to prove what the start received.
    EXPECT_EQ(request.password, u"s3cret!");
    EXPECT_FALSE(record->GetUser()->HasPassword()) << "the password outlived the start";
    // The result goes to the host, so its JSON must not carry any part of the password.
    EXPECT_EQ(outcome.json.find("s3cret"), std::string::npos);
}

TEST_F(ChildTest, AnAbsentPasswordFailsBeforeAnythingStarts) {
    const auto before = fake.launcher.Requests().size();
    // The empty account name is tried as well: it must not turn the call into a start without an
    // account, which would run the child under the wrong one.
    for (const char16_t* name : {u"svc-worker", u""}) {
        const auto outcome =
            Take(DLLInterface::SpawnChildProcessAsUser(u"worker.exe", u"", std::nullopt, name, std::nullopt));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "The password of the account is missing");
    }
    // An unchanged number of requests shows that the launcher was not asked, not merely that the
    // start failed.
    EXPECT_EQ(fake.launcher.Requests().size(), before);
    EXPECT_EQ(ChildProcesses::Get(0), nullptr);
}

TEST_F(ChildTest, EveryExportFailsForAnUnknownId) {
    // The handles are collected first and unpacked afterwards, so four results exist side by side
    // and each must keep its own error.
    const std::uint64_t calls[] = {
        DLLInterface::GetChildProcesses(4242),
        DLLInterface::ChildProcessHasExited(4242),
        DLLInterface::GetChildProcessExitCode(4242),
        DLLInterface::ChildProcessSendInput(4242, u"x"),
    };
    for (auto handle : calls) {
        const auto outcome = Take(handle);
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "No child process has the id 4242");
    }
}

TEST_F(ChildTest, TheChildsOwnChildrenAreListedAlsoAfterItEnded) {
    Bridge::Testing::FakeProcessScope processes;
    const auto id = Spawn();
    processes.service.Add({.id = 501, .parentId = id, .created = 2000});
    processes.service.Add({.id = 502, .parentId = id, .created = 3000});
    // A parent id alone does not prove descent, because ids are reused. The child was created at
    // 1000, so a process created at 10 that names it as parent must belong to an earlier owner of
    // the id.
    processes.service.Add({.id = 503, .parentId = id, .created = 10});  // older than the child: not its own
    fake.launcher.Last().End(0);
    EXPECT_EQ(Take(DLLInterface::GetChildProcesses(id)).json, "\"501,502\"");
}

TEST_F(ChildTest, KillTerminatesTheChildThenTheProcessesItStarted) {
    Bridge::Testing::FakeProcessScope processes;
    const auto id = Spawn();
    processes.service.Add({.id = 501, .parentId = id, .created = 2000});
    processes.service.Add({.id = 502, .parentId = id, .created = 3000});
    // A grandchild, reachable through 501 alone. The kill has to find it although its parent is
    // among the processes being terminated.
    processes.service.Add({.id = 503, .parentId = 501, .created = 4000});
    EXPECT_FALSE(Take(DLLInterface::KillChildProcess(id)).error);
    EXPECT_TRUE(fake.launcher.Last().HasEnded());
    for (int child : {501, 502, 503}) EXPECT_FALSE(processes.service.At(child).alive) << child;
    // The child has ended but its record is still registered, so the message speaks of an exited
    // child and not of an unknown id.
    const auto again = Take(DLLInterface::KillChildProcess(id));
    EXPECT_TRUE(again.error);
    EXPECT_EQ(again.message, "The child process has exited");
    EXPECT_TRUE(Take(DLLInterface::StopChildProcess(id)).error);
}

TEST_F(ChildTest, AccessDeniedEndsTheKillQuietlyAndAnyOtherFailureIsPassedOn) {
    Bridge::Testing::FakeProcessScope processes;
    {
        const auto id = Spawn();
        processes.service.Add({.id = 501, .parentId = id, .created = 2000, .refuseTerminate = true});
        processes.service.Add({.id = 502, .parentId = id, .created = 3000});
        EXPECT_FALSE(Take(DLLInterface::KillChildProcess(id)).error);
        EXPECT_TRUE(processes.service.At(501).alive);
        EXPECT_TRUE(processes.service.At(502).alive) << "the rest of the sequence is left undone";
    }
    {
        const auto id = Spawn();
        fake.launcher.Last().terminateFailure = Failure(u"Access is denied", 5, Failure::Kind::AccessDenied);
        processes.service.ClearLog();
        EXPECT_FALSE(Take(DLLInterface::KillChildProcess(id)).error);
        for (const auto& entry : processes.service.Log()) EXPECT_EQ(entry.find("children"), std::string::npos);
        // The same refusal worded in another language is still recognised by its code.
        fake.launcher.Last().terminateFailure = Failure(u"Zugriff verweigert", 5, Failure::Kind::AccessDenied);
        EXPECT_FALSE(Take(DLLInterface::KillChildProcess(id)).error);
        // The text alone is not the error.
        fake.launcher.Last().terminateFailure = Failure(u"Access is denied", Bridge::ErrorCode::InvalidFunction);
        EXPECT_TRUE(Take(DLLInterface::KillChildProcess(id)).error);
        fake.launcher.Last().terminateFailure = Failure(u"The handle is invalid", 6);
        const auto other = Take(DLLInterface::StopChildProcess(id));
        EXPECT_TRUE(other.error);
        EXPECT_EQ(other.message, "The handle is invalid");
        fake.launcher.Last().terminateFailure.reset();
    }
}

// Below the supervised child (created at 1000): 701 -> {703} and 702. (Each start takes the
// next id from 500 on.)
void AddDescendants(Bridge::Testing::FakeProcessService& service, std::int32_t child) {
    service.Add({.id = 701, .parentId = child, .created = 2000});
    service.Add({.id = 702, .parentId = child, .created = 3000});
    service.Add({.id = 703, .parentId = 701, .created = 4000});
}

TEST_F(ChildTest, ADescendantThatGoesBeforeItsTurnIsSkippedAndTheRestIsStillKilled) {
    // Such a descendant's termination is refused with "Access is denied", which must not end the
    // kill quietly and leave its siblings running.
    const struct {
        const char* what;
        void (*arrange)(Bridge::Testing::FakeProcessService&);
    } goings[] = {
        {"701 ends between its lookup and its termination", [](auto& s) { s.At(701).endsAfterOpened = true; }},
        {"702 ends between its lookup and its termination", [](auto& s) { s.At(702).endsAfterOpened = true; }},
        {"703 ends between its lookup and its termination", [](auto& s) { s.At(703).endsAfterOpened = true; }},
        {"703 ends as its parent dies", [](auto& s) { s.At(701).endWithIt = {703}; }},
        {"702 ends when it is looked up", [](auto& s) { s.At(702).endsWhenOpened = true; }},
    };
    for (const auto& going : goings) {
        SCOPED_TRACE(going.what);
        Bridge::Testing::FakeProcessScope processes;
        const auto id = Spawn();
        AddDescendants(processes.service, id);
        // Must follow AddDescendants, because the arrangement changes entries that have to exist
        // already.
        going.arrange(processes.service);
        const auto outcome = Take(DLLInterface::KillChildProcess(id));
        EXPECT_FALSE(outcome.error) << outcome.message;
        EXPECT_TRUE(fake.launcher.Last().HasEnded());
        for (int descendant : {701, 702, 703}) EXPECT_FALSE(processes.service.At(descendant).alive) << descendant;
    }
}

TEST_F(ChildTest, AnIdPassedToAnUnrelatedProcessDuringTheKillLeavesThatProcessAlone) {
    const struct {
        const char* what;
        std::int32_t id;  // passes on after the walk's first reading, before its opening
    } reuses[] = {
        {"a child", 702},
        {"a grandchild", 703},
    };
    for (const auto& reuse : reuses) {
        SCOPED_TRACE(reuse.what);
        Bridge::Testing::FakeProcessScope processes;
        const auto id = Spawn();
        AddDescendants(processes.service, id);
        // The kill works from a table it has read before it opens the processes. Changing the
        // owner right after the first reading makes that table stale: it still lists 702 below the
        // child, while 702 now belongs to parent 99 and was created at 9000.
        processes.service.onTableRead = [&](int reading) {
            if (reading == 1) processes.service.Reuse(reuse.id, 99, 9000);
        };
        const auto outcome = Take(DLLInterface::KillChildProcess(id));
        EXPECT_FALSE(outcome.error) << outcome.message;
        // Confirms that the reuse did take place. Without it, a kill that never read the table
        // would leave the process alive for the wrong reason.
        EXPECT_EQ(processes.service.At(reuse.id).parentId, 99);
        EXPECT_TRUE(processes.service.At(reuse.id).alive) << "the new owner of " << reuse.id << " was killed";
        for (int descendant : {701, 702, 703}) {
            if (descendant != reuse.id) {
                EXPECT_FALSE(processes.service.At(descendant).alive) << descendant;
            }
        }
    }
}

TEST_F(ChildTest, DeleteWaitsForTheAnnouncementAndForgetsTheId) {
    const auto ended = Spawn();
    fake.launcher.Last().End(0);
    EXPECT_FALSE(Take(DLLInterface::DeleteChildProcess(ended)).error);
    const auto again = Take(DLLInterface::DeleteChildProcess(ended));
    EXPECT_TRUE(again.error);
    // The first child took id 500. Deleting it forgets the id, so a second delete fails as for an
    // id that was never given out.
    EXPECT_EQ(again.message, "No child process has the id 500");
    EXPECT_TRUE(Take(DLLInterface::ChildProcessHasExited(ended)).error);

    const auto running = Spawn();
    auto& child = fake.launcher.Last();
    std::atomic<bool> deleted{false};
    // The delete blocks until the exit is announced, so it runs on a thread of its own while the
    // main thread watches it and then ends the child.
    std::thread deleter([&] {
        Take(DLLInterface::DeleteChildProcess(running));
        deleted = true;
    });
    // Long enough for the deleter to drop the record and settle into its wait. The kill below
    // depends on that: it must fail because the id is already gone, although the child still runs.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(deleted) << "delete returned while the child ran";
    // Its id names no child any more; something else ends it.
    EXPECT_TRUE(Take(DLLInterface::KillChildProcess(running)).error);
    // Releases the deleter. Without this the join below would not return.
    child.End(1);
    deleter.join();
    EXPECT_TRUE(deleted);
}

// What a start under an account obtained for the child's life goes back once, after the exit
// listeners have heard of the exit, however the child ends.
TEST_F(ChildTest, TheLogonIsGivenBackOnceAfterTheAnnouncement) {
    using Bridge::Testing::FakeStartedProcess;
    Bridge::Testing::FakeProcessScope processes;
    const struct {
        const char* name;
        void (*end)(std::int32_t id, FakeStartedProcess& child);
    } cases[] = {
        {"ends by itself", [](std::int32_t, FakeStartedProcess& child) { child.End(0); }},
        {"killed",
         [](std::int32_t id, FakeStartedProcess&) { EXPECT_FALSE(Take(DLLInterface::KillChildProcess(id)).error); }},
        {"deleted",
         [](std::int32_t id, FakeStartedProcess& child) {
             // The delete waits for the exit, so it cannot share a thread with the End that brings
             // the exit about.
             std::thread deleter([id] { EXPECT_FALSE(Take(DLLInterface::DeleteChildProcess(id)).error); });
             child.End(0);
             deleter.join();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = Spawn();
        auto& child = fake.launcher.Last();
        // Starts at -1 so that a listener that was never called differs from one that heard of the
        // exit with 0 releases, the expected value.
        std::atomic<int> releasesWhenHeard{-1};
        ChildProcesses::Get(id)->OnExit([&] { releasesWhenHeard = child.logonReleases.load(); });
        EXPECT_EQ(child.logonReleases.load(), 0);
        c.end(id, child);
        ASSERT_TRUE(child.logonReleased.WaitFor(5s));
        EXPECT_EQ(releasesWhenHeard.load(), 0) << "given back before the listeners heard of the exit";
        // The Completion tells of the first release; the pause leaves room for a second one, which
        // the exact count would then reveal.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(child.logonReleases.load(), 1);
    }
}

TEST_F(ChildTest, AnExitListenerMayDeleteItsOwnChild) {
    const auto id = Spawn();
    Completion done;
    ChildProcesses::Get(id)->OnExit([&, id] {
        // The listener runs as part of the announcement. A delete that waited here for the
        // announcement to finish would wait for itself, so it has to return without waiting.
        Take(DLLInterface::DeleteChildProcess(id));
        done.Set();
    });
    fake.launcher.Last().End(0);
    EXPECT_TRUE(done.WaitFor(5s));
    EXPECT_EQ(ChildProcesses::Get(id), nullptr);
}

// Host functions carry no context, so each test's calls land in globals; only this test uses
// these, and it starts them from 0.
std::atomic<int> firstCalls{0}, secondCalls{0}, exitCalls{0};
void FirstOutput(const char*, std::int32_t) { ++firstCalls; }
void SecondOutput(const char*, std::int32_t) { ++secondCalls; }
void ExitSeen() { ++exitCalls; }

TEST_F(ChildTest, ARemovedCallbackIsDetachedFromItsChild) {
    firstCalls = 0;
    secondCalls = 0;
    exitCalls = 0;
    const auto id = Spawn();
    auto& child = fake.launcher.Last();
    const auto first = Take(DLLInterface::OnChildProcessOutput(id, FirstOutput));
    const auto second = Take(DLLInterface::OnChildProcessOutput(id, SecondOutput));
    ASSERT_FALSE(first.error);
    ASSERT_FALSE(second.error);
    child.output.Write("one\n");
    // The second callback stays registered and serves as the clock: its count tells when a line
    // has been delivered. After "one" and "two" it stands at 2, while the first one stays at 1.
    WaitUntil([&] { return secondCalls >= 1; }, 1s, 5ms);
    EXPECT_FALSE(Take(DLLInterface::RemoveChildProcessOnOutputCallback(id, first.integer)).error);
    child.output.Write("two\n");
    WaitUntil([&] { return secondCalls >= 2; }, 1s, 5ms);
    EXPECT_EQ(firstCalls.load(), 1);
    EXPECT_EQ(secondCalls.load(), 2);

    const auto exit = Take(DLLInterface::OnChildProcessExit(id, ExitSeen));
    EXPECT_FALSE(Take(DLLInterface::RemoveChildProcessOnExitCallback(id, exit.integer)).error);
    child.End(0);
    // Once this wait returns, a callback still attached would have had its chance, so the zero
    // below means that it was detached and not merely late.
    ChildProcesses::Get(id)->WaitForExit();
    EXPECT_EQ(exitCalls.load(), 0);
    // A number far above those handed out here names no callback. Removing it is reported as an
    // error, as is registering a null function.
    EXPECT_TRUE(Take(DLLInterface::RemoveChildProcessOnExitCallback(id, 1 << 20)).error);
    EXPECT_TRUE(Take(DLLInterface::OnChildProcessOutput(id, nullptr)).error);
}

// In the rejected code pages a line can consist of ASCII bytes alone and still mean other
// characters, because shift sequences change how the following bytes are read. The bytes
// "caf+AOk-" are such a line in UTF-7. Skipping the decoder there would hand the host the raw
// sequence.
TEST(CodePages, OnlyCodePagesThatKeepAsciiAsItIsMaySkipDecoding) {
    using Bridge::Process::ChildProcess::io::MayKeepAscii;
    const struct {
        std::uint32_t codePage;
        bool keeps;
    } cases[] = {
        {65001, true},  {1252, true},   {932, true},    {437, true},    {54936, true},   // ASCII stands for itself
        {65000, false}, {50220, false}, {50222, false}, {50229, false}, {52936, false},  // "+", ESC, "~" shift
    };
    for (const auto& c : cases) EXPECT_EQ(MayKeepAscii(c.codePage), c.keeps) << c.codePage;
}

std::mutex hostLinesGuard;
std::vector<std::string> hostLines;
void KeepHostLine(const char* value, std::int32_t) {
    // Called on a reader thread. The text is copied into the vector, so the stored line does not
    // depend on how long the pointer stays valid.
    std::lock_guard lock(hostLinesGuard);
    hostLines.emplace_back(value);
}
// A UTF-7 decoder of the one line the test writes.
std::u16string DecodeUtf7(std::string_view line) {
    return line == "caf+AOk-" ? std::u16string(u"caf\u00E9") : std::u16string(line.begin(), line.end());
}

TEST_F(ChildTest, AnAsciiLineIsDecodedWhereTheCodePageDoesNotKeepAscii) {
    for (const bool keepsAscii : {false, true}) {
        SCOPED_TRACE(keepsAscii);
        {
            std::lock_guard lock(hostLinesGuard);
            hostLines.clear();
        }
        const auto id = Spawn();
        auto record = ChildProcesses::Get(id);
        auto& child = fake.launcher.Last();
        // The layout and the decoder are set before the first byte is written, so the reader
        // cannot meet the line with the old settings.
        child.output.layout.keepsAscii = keepsAscii;
        child.output.decoder = DecodeUtf7;
        std::u16string text;
        // Two listeners take the same line, one as UTF-16 text and one as host bytes. That is what
        // makes the number of decodings below meaningful: at most one for both.
        record->GetIo().onOutput([&](const OutputItem& item) { text = item.GetValue(); });
        ASSERT_FALSE(Take(DLLInterface::OnChildProcessOutput(id, KeepHostLine)).error);
        Completion announced;
        record->OnExit([&] { announced.Set(); });
        child.output.Write("caf+AOk-\n");
        child.End(0);
        // The exit comes after the last line, so waiting for it also means that the text and the
        // host's lines are in place.
        ASSERT_TRUE(announced.WaitFor(5s));
        // Where the code page keeps ASCII, such a line is its own text.
        EXPECT_EQ(text, keepsAscii ? u"caf+AOk-" : u"caf\u00E9");
        // The line's own bytes where they are their own text; else the text as the host takes it,
        // made by the same conversion.
        EXPECT_EQ(child.output.decoded.load(), keepsAscii ? 0 : 1);
        std::lock_guard lock(hostLinesGuard);
        EXPECT_EQ(hostLines, std::vector<std::string>{keepsAscii ? "caf+AOk-"
                                                                 : Bridge::Testing::FakeStream::ToHost(u"caf\u00E9")});
    }
}

// Makes `codePage` the text code page for as long as it lives; the default comes back after.
class TextCodePageScope {
public:
    explicit TextCodePageScope(std::int32_t codePage) { Bridge::Result::ChooseTextCodePage(codePage); }
    ~TextCodePageScope() { Bridge::Result::ChooseTextCodePage(0); }
    TextCodePageScope(const TextCodePageScope&) = delete;
    TextCodePageScope& operator=(const TextCodePageScope&) = delete;
};

// A line for a host's callback takes the text code page that holds when the line is delivered,
// not the one of the child's start or of the registration.
TEST_F(ChildTest, EachLineForTheHostIsInTheTextCodePageChosenWhenItIsDelivered) {
    {
        std::lock_guard lock(hostLinesGuard);
        hostLines.clear();
    }
    const auto id = Spawn();
    auto& child = fake.launcher.Last();
    ASSERT_FALSE(Take(DLLInterface::OnChildProcessOutput(id, KeepHostLine)).error);
    const auto delivered = [](std::size_t count) {
        return WaitUntil(
            [&] {
                std::lock_guard lock(hostLinesGuard);
                return hostLines.size() >= count;
            },
            5s, 5ms);
    };
    child.output.Write("caf\xE9 1\n");  // Latin-1 to the fake: "caf\u00E9 1"
    ASSERT_TRUE(delivered(1));
    {
        const TextCodePageScope utf8(65001);
        child.output.Write("caf\xE9 2\n");
        ASSERT_TRUE(delivered(2));
    }
    child.output.Write("caf\xE9 3\nplain\n");
    ASSERT_TRUE(delivered(4));
    std::lock_guard lock(hostLinesGuard);
    EXPECT_EQ(hostLines, (std::vector<std::string>{"caf? 1", "caf\xC3\xA9 2", "caf? 3", "plain"}));
}

std::atomic<int> lateOutputCalls{0};
std::atomic<bool> lateOutputRemoved{false};
void LateOutput(const char*, std::int32_t) {
    // Counts just the calls made after the removal, since a callback is free to run before it.
    if (lateOutputRemoved) ++lateOutputCalls;
}

TEST_F(ChildTest, ARemovalAfterTheDeleteStillDetachesTheCallback) {
    const auto id = Spawn();
    auto record = ChildProcesses::Get(id);
    auto& child = fake.launcher.Last();
    std::atomic<int> linesSeen{0};
    record->GetIo().onOutput([&](const OutputItem&) { ++linesSeen; });
    const auto output = Take(DLLInterface::OnChildProcessOutput(id, LateOutput));
    ASSERT_FALSE(output.error);
    // The child ends, but a process it started still holds its streams.
    child.End(0, /*keepStreams=*/true);
    // Returns although the streams are still open: the drain is bounded, so the exit is announced
    // and the delete ends while the reader goes on.
    EXPECT_FALSE(Take(DLLInterface::DeleteChildProcess(id)).error);
    // The id no longer names a child, yet the callback id must still lead to the forwarder on the
    // reader that outlives the record's registration.
    EXPECT_FALSE(Take(DLLInterface::RemoveChildProcessOnOutputCallback(id, output.integer)).error);
    lateOutputRemoved = true;
    child.output.Write("late\n");
    // The test's own listener shows that the late line was delivered, so zero calls to the removed
    // callback are not due to a line that never came.
    WaitUntil([&] { return linesSeen >= 1; }, 2500ms, 5ms);
    EXPECT_EQ(linesSeen.load(), 1);
    EXPECT_EQ(lateOutputCalls.load(), 0) << "a removed callback was called after its child was deleted";
    // Two listeners were registered and the forwarder was removed, which leaves the test's own.
    EXPECT_EQ(record->GetIo().ListenerCount(), 1u) << "the detached forwarder is still held";
    child.output.Close();
    child.error.Close();
}

// Functions that only the next test registers, so that their indices are the lists' ends.
void UnlistedOutput(const char*, std::int32_t) {}
void NextUnlistedOutput(const char*, std::int32_t) {}
void UnlistedExit() {}
void NextUnlistedExit() {}
void RefusedOutput(const char*, std::int32_t) {}
void RefusedExit() {}

class CountedOutputLines final : public Bridge::Result::HostOutput {
public:
    std::atomic<int> lines{0};
    void WriteLine(std::u16string_view line) noexcept override {
        if (line.rfind(u"Exception No child process has the id 4242", 0) == 0) ++lines;
    }
};

TEST_F(ChildTest, AFailedRegistrationLeavesNoEntryBehind) {
    CountedOutputLines output;
    Bridge::Testing::SeamSwap<Bridge::Result::HostOutput> swapOutput(output);
    const auto id = Spawn();
    const auto output0 = Take(DLLInterface::OnChildProcessOutput(id, UnlistedOutput));
    const auto exit0 = Take(DLLInterface::OnChildProcessExit(id, UnlistedExit));
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(Take(DLLInterface::OnChildProcessOutput(4242, RefusedOutput)).error);
        ASSERT_TRUE(Take(DLLInterface::OnChildProcessExit(4242, RefusedExit)).error);
    }
    EXPECT_EQ(output.lines.load(), 2000) << "each failed output registration tells the host's standard output";
    const auto output1 = Take(DLLInterface::OnChildProcessOutput(id, NextUnlistedOutput));
    const auto exit1 = Take(DLLInterface::OnChildProcessExit(id, NextUnlistedExit));
    EXPECT_EQ(output1.integer, output0.integer + 1);
    EXPECT_EQ(exit1.integer, exit0.integer + 1);
    for (const auto index : {output1.integer, output0.integer}) {
        EXPECT_FALSE(Take(DLLInterface::RemoveChildProcessOnOutputCallback(id, index)).error);
    }
    for (const auto index : {exit1.integer, exit0.integer}) {
        EXPECT_FALSE(Take(DLLInterface::RemoveChildProcessOnExitCallback(id, index)).error);
    }
}

void ChurnOutput(const char*, std::int32_t) {}
void ChurnExit() {}

TEST_F(ChildTest, ManyRegistrationsAndRemovalsLeaveNothingBehind) {
    const auto id = Spawn();
    auto record = ChildProcesses::Get(id);
    auto& child = fake.launcher.Last();
    for (int i = 0; i < 5000; ++i) {
        const auto output = Take(DLLInterface::OnChildProcessOutput(id, ChurnOutput));
        ASSERT_FALSE(Take(DLLInterface::RemoveChildProcessOnOutputCallback(id, output.integer)).error);
        const auto exit = Take(DLLInterface::OnChildProcessExit(id, ChurnExit));
        ASSERT_FALSE(Take(DLLInterface::RemoveChildProcessOnExitCallback(id, exit.integer)).error);
        // Writes at rounds 0, 1000, 2000, 3000 and 4000, so registrations and removals also happen
        // while a line is being delivered.
        if (i % 1000 == 0) child.output.Write("line\n");  // the reader takes fresh copies meanwhile
    }
    EXPECT_EQ(record->GetIo().ListenerCount(), 0u);
    EXPECT_EQ(record->ExitListenerCount(), 0u);
}

TEST_F(ChildTest, TheExitIsAnnouncedAfterTheLinesWrittenBeforeItHowEverSlowTheirDelivery) {
    const auto id = Spawn();
    auto record = ChildProcesses::Get(id);
    auto& child = fake.launcher.Last();
    constexpr int lines = 100;
    std::atomic<int> delivered{0};
    record->GetIo().onOutput([&](const OutputItem&) {
        std::this_thread::sleep_for(4ms);  // 0.4 s in all, beyond the drain bound
        ++delivered;
    });
    std::atomic<int> deliveredAtExit{-1};
    Completion announced;
    record->OnExit([&] {
        deliveredAtExit = delivered.load();
        announced.Set();
    });
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line\n";
    child.output.Write(text);
    child.End(0);
    ASSERT_TRUE(announced.WaitFor(30s));
    EXPECT_EQ(deliveredAtExit.load(), lines);
}

// A process that inherited the child's streams writes a numbered line every millisecond, to a
// callback that takes 2 ms a line. It starts at the child's end, or, with `lifeMs`, with the
// child, which then writes its `childLines` lines over that time beside it. Otherwise the child's
// lines are in the pipe when it ends, or arrive in the read under way then (`duringRead`).
struct Holder {
    int childLines = 0;
    bool duringRead = false;
    int lifeMs = 0;
};

void RunHolder(Bridge::Testing::FakeChildLauncher& launcher,
               std::shared_ptr<Bridge::Process::ChildProcess::ChildProcess> record, const Holder& holder, int boundMs) {
    auto& child = launcher.Last();
    std::atomic<int> childLinesSeen{0}, childLinesAtExit{-1};
    std::atomic<int> holderLines{0};                                  // the number of the holder's next line
    std::atomic<int> firstAfterEnd{std::numeric_limits<int>::max()};  // of its first line after the end
    std::atomic<int> lateLinesBeforeExit{0};
    std::atomic<std::int64_t> ownDeliveryNanoseconds{0};  // what the child's own lines took the host
    Completion announced;
    record->GetIo().onOutput([&](const OutputItem& item) {
        if (announced.IsSet()) return;  // the lines after the announcement need not be slow
        const auto called = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2ms);
        if (item.GetValue() != u"own") {
            if (std::stoi(Narrow(item.GetValue())) >= firstAfterEnd) ++lateLinesBeforeExit;
            return;
        }
        ++childLinesSeen;
        ownDeliveryNanoseconds += std::chrono::nanoseconds(std::chrono::steady_clock::now() - called).count();
    });
    record->OnExit([&] {
        childLinesAtExit = childLinesSeen.load();
        announced.Set();
    });
    std::atomic<bool> flooding{true};
    std::thread flood;
    const auto startFlood = [&] {
        flood = std::thread([&] {
            while (flooding) {
                child.output.Write(std::to_string(holderLines++) + "\n");
                std::this_thread::sleep_for(1ms);
            }
        });
    };
    std::string own;
    for (int i = 0; i < holder.childLines; ++i) own += "own\n";
    if (holder.lifeMs > 0) {
        startFlood();
        for (int i = 0; i < holder.childLines; ++i) {
            child.output.Write("own\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(holder.lifeMs / holder.childLines));
        }
    } else if (!holder.duringRead && !own.empty()) {
        child.output.Write(own);
    }
    WaitUntil([&] { return !(holder.duringRead && !child.output.Reading()); }, 500ms, 1ms);
    const auto end = std::chrono::steady_clock::now();
    firstAfterEnd = holderLines.load();
    child.End(0, /*keepStreams=*/true);
    child.error.Close();  // the holder keeps standard output alone: one bound
    if (holder.duringRead) {
        // The watcher meets the reader in its read: the bytes that read brings may be the child's.
        std::this_thread::sleep_for(50ms);
        child.output.Write(own);
    }
    if (holder.lifeMs == 0) startFlood();
    const bool inTime = announced.WaitFor(20s);
    const auto took = std::chrono::steady_clock::now() - end;
    flooding = false;
    flood.join();
    child.output.Close();
    // The listener above lives on this stack: its reader must be done with it.
    WaitUntil([&] { return record->GetIo().ListenerCount() == 0; }, 10s, 5ms);
    ASSERT_TRUE(inTime);
    EXPECT_EQ(childLinesAtExit.load(), holder.childLines) << "the exit came before the child's own lines";
    // After the bytes that the pipe held at the end the bound runs: at 2 ms a line, the holder's
    // later lines that come before the announcement are few. Counting the bytes that a read brings
    // beyond the end as the child's would deliver many more: what it wrote while those were read.
    EXPECT_LE(lateLinesBeforeExit.load(), boundMs / 2 + 60);
    // The lines before the end take what their callbacks took (2 ms each, longer on a loaded
    // machine); on top, the bound for the held stream. A drain without that bound runs as long as
    // the holder writes: the 20 s above.
    if (holder.lifeMs == 0) {
        EXPECT_LT(took, std::chrono::nanoseconds(ownDeliveryNanoseconds.load()) + std::chrono::milliseconds(boundMs) +
                            1500ms);
    }
    EXPECT_FALSE(child.output.askedDuringRead || child.error.askedDuringRead) << "the pipe was asked during a read";
}

TEST_F(ChildTest, WhatAHolderWritesAfterTheEndCountsAgainstTheBoundHoweverLongTheChildLived) {
    const Holder holders[] = {{0, false, 0}, {300, false, 0}, {300, true, 0}, {24, false, 1200}};
    for (const auto& holder : holders) {
        SCOPED_TRACE(std::to_string(holder.childLines) + (holder.lifeMs > 0
                                                              ? " lines over the child's life beside the holder"
                                                          : holder.duringRead ? " lines during the read"
                                                                              : " lines in the pipe"));
        const auto id = Spawn();
        RunHolder(fake.launcher, ChildProcesses::Get(id), holder, bounds.drain);
    }
}

TEST_F(ChildTest, ALineThatCannotBeDeliveredIsDroppedAndTheStreamGoesOn) {
    const auto id = Spawn();
    auto record = ChildProcesses::Get(id);
    auto& child = fake.launcher.Last();
    // The literal is split because a hex escape takes in every hex digit that follows: "\xE4d" in
    // one piece would be read as a single number, not as a byte and a "d".
    child.output.failDecoding =
        "b\xE4"
        "d";  // a line to decode (ASCII ones need no decoding)
    std::mutex guard;
    std::vector<std::string> lines;
    record->GetIo().onOutput([&](const OutputItem& item) {
        std::lock_guard lock(guard);
        lines.push_back(Narrow(item.GetValue()));
    });
    Completion announced;
    record->OnExit([&] { announced.Set(); });
    child.output.Write(
        "a\nb\xE4"
        "d\nb\n");
    child.End(0);
    ASSERT_TRUE(announced.WaitFor(10s));
    std::lock_guard lock(guard);
    // The middle line fails to decode and is dropped without a trace, while the one after it still
    // arrives: a failure costs its own line and neither the stream nor the exit.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

std::atomic<int> ownExitCalls{0};
void OwnExit() { ++ownExitCalls; }

TEST_F(ChildTest, ADeleteFromTheChildsOwnCallbackReturnsAtOnce) {
    const auto id = Spawn();
    auto record = ChildProcesses::Get(id);
    auto& child = fake.launcher.Last();
    const auto exit = Take(DLLInterface::OnChildProcessExit(id, OwnExit));
    Completion returned;
    std::atomic<bool> deleteFailed{false};
    record->GetIo().onOutput([&, id](const OutputItem&) {
        // The delete is made once, on the first line; later lines must not repeat it for an id
        // that is gone.
        if (returned.IsSet()) return;
        deleteFailed = Take(DLLInterface::DeleteChildProcess(id)).error;
        // The record is gone from the registry; its exit callback can still be removed.
        Take(DLLInterface::RemoveChildProcessOnExitCallback(id, exit.integer));
        returned.Set();
    });
    child.output.Write("first\n");
    ASSERT_TRUE(returned.WaitFor(10s)) << "the delete waited for an announcement that needs this reader";
    EXPECT_FALSE(deleteFailed);
    EXPECT_EQ(ChildProcesses::Get(id), nullptr);
    // The delete came back while the child was still running, so it neither ended the child nor
    // pretended that it had ended.
    EXPECT_FALSE(record->HasExited());
    child.End(1);
    record->WaitForExit();
    // The exit did happen, as the wait above shows, so zero calls prove that the removal made
    // after the delete took hold.
    EXPECT_EQ(ownExitCalls.load(), 0);
}

TEST_F(ChildTest, TwoChildrenWhoseCallbacksDeleteEachOtherBothFinish) {
    const auto first = Spawn();
    // Taken before the next start, because Last() then names the other child.
    auto& firstChild = fake.launcher.Last();
    const auto second = Spawn();
    auto& secondChild = fake.launcher.Last();
    Completion firstDone, secondDone;
    // Builds a circle: the first child's reader waits for the second's announcement, which waits
    // for the second's reader, which waits for the first's announcement. Some link has to give way
    // or neither delete returns.
    ChildProcesses::Get(first)->GetIo().onOutput([&, second](const OutputItem&) {
        Take(DLLInterface::DeleteChildProcess(second));
        firstDone.Set();
    });
    ChildProcesses::Get(second)->GetIo().onOutput([&, first](const OutputItem&) {
        Take(DLLInterface::DeleteChildProcess(first));
        secondDone.Set();
    });
    firstChild.output.Write("x\n");
    secondChild.output.Write("x\n");
    // Leaves both readers time to enter their deletes while both children still run, so that the
    // waits really do cross.
    std::this_thread::sleep_for(50ms);
    firstChild.End(0);
    secondChild.End(0);
    // Each reader waits for the other child's announcement; a reader waiting so counts as idle.
    EXPECT_TRUE(firstDone.WaitFor(30s));
    EXPECT_TRUE(secondDone.WaitFor(30s));
}

}  // namespace

// ---- Graceful stop ------------------------------------------------------------------------------

using Bridge::Process::ChildProcess::StopGracefully;
using Bridge::Process::Platform::ConsoleControl;

TEST_F(ChildTest, AGracefulStopAsksWithTheEventOfTheChildsGroupAndGivesItsOwnExitCode) {
    const struct {
        bool leadsGroup;
        ConsoleControl event;
    } cases[] = {{false, ConsoleControl::Interrupt}, {true, ConsoleControl::Break}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leadsGroup);
        const auto id = Spawn();
        started.back()->SetLeadsNewProcessGroup(c.leadsGroup);
        auto& child = fake.launcher.Last();
        child.onAsk = [](Bridge::Testing::FakeStartedProcess& asked) { asked.End(7); };
        const auto stopped = Take(DLLInterface::StopChildProcessGracefully(id, 5000));
        EXPECT_EQ(stopped.text, "exited") << stopped.message;
        EXPECT_EQ(child.asked, std::vector<ConsoleControl>{c.event});
        EXPECT_EQ(child.waits, std::vector<std::uint32_t>{5000});
        EXPECT_EQ(Take(DLLInterface::GetChildProcessExitCode(id)).integer, 7);
    }
}

TEST_F(ChildTest, AChildThatDoesNotEndByTheTimeoutIsKilledWithItsTree) {
    Bridge::Testing::FakeProcessScope processes;
    for (const std::int32_t timeout : {0, 30}) {
        SCOPED_TRACE(timeout);
        const auto id = Spawn();
        processes.service.Add({.id = 601 + timeout, .parentId = id, .created = 2000});
        auto& child = fake.launcher.Last();
        EXPECT_EQ(Take(DLLInterface::StopChildProcessGracefully(id, timeout)).text, "killed");
        EXPECT_EQ(child.waits, std::vector<std::uint32_t>{static_cast<std::uint32_t>(timeout)});
        EXPECT_EQ(Take(DLLInterface::GetChildProcessExitCode(id)).integer, 1);
        EXPECT_FALSE(processes.service.At(601 + timeout).alive);
    }
}

TEST_F(ChildTest, AChildThatEndsBetweenTheWaitAndTheKillHasExited) {
    const auto id = Spawn();
    auto& child = fake.launcher.Last();
    child.afterWait = [](Bridge::Testing::FakeStartedProcess& waited) { waited.End(3); };
    EXPECT_EQ(Take(DLLInterface::StopChildProcessGracefully(id, 10)).text, "exited");
    EXPECT_EQ(Take(DLLInterface::GetChildProcessExitCode(id)).integer, 3);
}

TEST_F(ChildTest, AGracefulStopThatCannotBeMadeOrIsRefusedAsksAndKillsNothing) {
    const auto id = Spawn();
    auto& child = fake.launcher.Last();
    // Refusals, each with its code, before anything is asked.
    const struct {
        std::int32_t id, timeout;
        const char* message;
        std::uint32_t code;
    } refusals[] = {
        {id, -1, "The timeout of the stop of child process 500 is below 0: -1", 87},
        {id, INT32_MIN, "The timeout of the stop of child process 500 is below 0: -2147483648", 87},
        {4242, 100, "No child process has the id 4242", 87},
    };
    for (const auto& refusal : refusals) {
        try {
            StopGracefully(refusal.id, refusal.timeout);
            ADD_FAILURE() << refusal.message;
        } catch (const Failure& failure) {
            EXPECT_EQ(Narrow(failure.Message()), refusal.message);
            EXPECT_EQ(failure.Code(), refusal.code) << refusal.message;
        }
    }
    // A request that fails is the stop's error; the child runs on.
    child.onAsk = [](Bridge::Testing::FakeStartedProcess&) { throw Failure(u"The handle is invalid", 6); };
    const auto failed = Take(DLLInterface::StopChildProcessGracefully(id, 100));
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(failed.message, "The handle is invalid");
    EXPECT_EQ(child.asked.size(), 1u);
    EXPECT_TRUE(child.waits.empty());
    EXPECT_FALSE(child.HasEnded());
    // An ended child is refused as a kill refuses it, and is not asked.
    child.End(0);
    try {
        StopGracefully(id, 100);
        ADD_FAILURE() << "an ended child was stopped";
    } catch (const Failure& failure) {
        EXPECT_EQ(Narrow(failure.Message()), "The child process has exited");
        EXPECT_EQ(failure.Code(), 5023u);
    }
    EXPECT_EQ(child.asked.size(), 1u);
}
