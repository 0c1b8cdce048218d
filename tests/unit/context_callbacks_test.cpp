#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "child_process/registrations.h"
#include "error_code.h"
#include "fake_child_launcher.h"
#include "outcome.h"
#include "text.h"
#include "wait_until.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Failure;
using Bridge::Process::ChildProcess::ChildProcesses;
using Bridge::Process::ChildProcess::Completion;
using Bridge::Process::ChildProcess::DLLInterface;
using Bridge::Process::ChildProcess::Registrations;
using Bridge::Testing::FakeLauncherScope;
using Bridge::Testing::FakeStartedProcess;
using Bridge::Testing::Take;
using Bridge::Testing::WaitUntil;
using namespace std::chrono_literals;

// What a context saw, and what it does on some lines: "block" holds the reader until released,
// "remove" removes the context's own registration, "delete" deletes its child.
struct Context {
    std::mutex guard;
    std::vector<std::string> events;
    std::int64_t handle = 0;
    std::int32_t child = 0;
    Completion entered, release;
    std::atomic<bool> left{false};
    std::string removal, deletion;  // "error: message" or "ok", under the guard

    void Set(std::string& verdict, std::string text) {
        std::lock_guard lock(guard);
        verdict = std::move(text);
    }
    std::string Get(const std::string& verdict) {
        std::lock_guard lock(guard);
        return verdict;
    }

    void Note(std::string event) {
        std::lock_guard lock(guard);
        events.push_back(std::move(event));
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(guard);
        return events;
    }
};

std::string Verdict(const Bridge::Testing::Outcome& outcome) {
    return outcome.error ? "error: " + outcome.message : "ok";
}

void OnLine(void* context, std::int32_t id, const char* line, std::int32_t isError) {
    auto& seen = *static_cast<Context*>(context);
    const std::string text = line;
    seen.Note(std::to_string(id) + (isError ? " err " : " out ") + text);
    if (text == "block") {
        seen.entered.Set();
        seen.release.Wait();
        seen.left = true;
    } else if (text == "remove") {
        seen.Set(seen.removal, Verdict(Take(DLLInterface::RemoveChildProcessCallback(seen.handle))));
    } else if (text == "delete") {
        seen.Set(seen.deletion, Verdict(Take(DLLInterface::DeleteChildProcess(seen.child))));
    }
}

void OnExit(void* context, std::int32_t id, std::int32_t code) {
    static_cast<Context*>(context)->Note(std::to_string(id) + " exit " + std::to_string(code));
}

class ContextTest : public ::testing::Test {
protected:
    FakeLauncherScope fake;
    std::vector<std::shared_ptr<Bridge::Process::ChildProcess::ChildProcess>> started;

    std::int32_t Spawn() {
        const auto outcome = Take(DLLInterface::SpawnChildProcess(u"worker.exe", u"", std::nullopt));
        EXPECT_FALSE(outcome.error) << outcome.message;
        started.push_back(ChildProcesses::Get(outcome.integer));
        return outcome.integer;
    }
    FakeStartedProcess& Child() { return fake.launcher.Last(); }
    std::int64_t OnOutput(std::int32_t id, Context& context) {
        const auto outcome = Take(DLLInterface::OnChildProcessOutputWithContext(id, OnLine, &context));
        EXPECT_FALSE(outcome.error) << outcome.message;
        return outcome.longInteger;
    }
    void TearDown() override {
        for (auto& record : started) {
            if (!record) continue;
            if (record->IsStarted()) static_cast<FakeStartedProcess&>(record->GetNative()).End(0);
            ChildProcesses::Remove(*record);
        }
    }
};

TEST_F(ContextTest, HandlesGrowFromOneAndAnUnknownOrRemovedOneIsRefusedWithItsCode) {
    const auto id = Spawn();
    Context a, b;
    const auto first = Take(DLLInterface::OnChildProcessOutputWithContext(id, OnLine, &a));
    const auto second = Take(DLLInterface::OnChildProcessExitWithContext(id, OnExit, &b));
    ASSERT_FALSE(first.error || second.error);
    EXPECT_GE(first.longInteger, 1);
    EXPECT_GT(second.longInteger, first.longInteger);
    EXPECT_EQ(first.json, std::to_string(first.longInteger));
    EXPECT_TRUE(Take(DLLInterface::OnChildProcessOutputWithContext(id, nullptr, &a)).error);
    EXPECT_EQ(Take(DLLInterface::OnChildProcessExitWithContext(id, nullptr, &a)).message, "The callback is null");
    EXPECT_EQ(Take(DLLInterface::OnChildProcessExitWithContext(4711, OnExit, &a)).message,
              "No child process has the id 4711");
    EXPECT_FALSE(Take(DLLInterface::RemoveChildProcessCallback(first.longInteger)).error);
    for (const std::int64_t handle : {first.longInteger, std::int64_t{0}, std::int64_t{-3}, INT64_MAX}) {
        try {
            Registrations::Remove(handle);
            ADD_FAILURE() << handle << " removed";
        } catch (const Failure& failure) {
            EXPECT_EQ(Narrow(failure.Message()), "No callback registration has the handle " + std::to_string(handle));
            EXPECT_EQ(failure.Code(), Bridge::ErrorCode::InvalidHandle);
        }
    }
    // The refusals changed nothing: the exit registration still hears the exit.
    Child().End(4);
    ASSERT_TRUE(WaitUntil([&] { return !b.Events().empty(); }, 5s));
    EXPECT_EQ(b.Events(), std::vector<std::string>{std::to_string(id) + " exit 4"});
    EXPECT_FALSE(Take(DLLInterface::RemoveChildProcessCallback(second.longInteger)).error);
}

TEST_F(ContextTest, ARemovalWaitsForACallUnderWayOnAnotherThreadButNeverForItsOwn) {
    const auto id = Spawn();
    Context blocking;
    blocking.handle = OnOutput(id, blocking);
    Child().output.Write("block\n");
    ASSERT_TRUE(blocking.entered.WaitFor(5s));
    std::atomic<bool> removed{false}, leftFirst{false};
    std::thread remover([&] {
        Take(DLLInterface::RemoveChildProcessCallback(blocking.handle));
        leftFirst = blocking.left.load();
        removed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(removed) << "the removal returned while its callback ran";
    blocking.release.Set();
    remover.join();
    EXPECT_TRUE(leftFirst) << "the removal returned before its callback's call was over";

    // From inside its own call: it returns, and no later line comes.
    Context self;
    self.handle = OnOutput(id, self);
    Child().output.Write("remove\nafter\n");
    ASSERT_TRUE(WaitUntil([&] { return !self.Get(self.removal).empty(); }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(self.Get(self.removal), "ok");
    EXPECT_EQ(self.Events(), std::vector<std::string>{std::to_string(id) + " out remove"});
    EXPECT_EQ(blocking.Events(), std::vector<std::string>{std::to_string(id) + " out block"});
}

TEST_F(ContextTest, AnExitRegisteredAfterTheAnnouncementIsCalledOnceAtOnceWithTheCode) {
    const auto id = Spawn();
    auto record = ChildProcesses::Get(id);
    Child().End(7);
    ASSERT_TRUE(WaitUntil([&] { return record->HasExited(); }, 5s));
    Context late;
    const auto registered = Take(DLLInterface::OnChildProcessExitWithContext(id, OnExit, &late));
    EXPECT_FALSE(registered.error);
    EXPECT_EQ(late.Events(), std::vector<std::string>{std::to_string(id) + " exit 7"});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(late.Events().size(), 1u);
    EXPECT_FALSE(Take(DLLInterface::RemoveChildProcessCallback(registered.longInteger)).error);
}

TEST_F(ContextTest, ADeleteFromTheChildsOwnCallbackEndsItsOutputCallbacksAtOnceAndItsExitComesLast) {
    const auto id = Spawn();
    Context context;
    context.child = id;
    OnOutput(id, context);
    Take(DLLInterface::OnChildProcessExitWithContext(id, OnExit, &context));
    Child().output.Write("delete\nmore\n");
    ASSERT_TRUE(WaitUntil([&] { return !context.Get(context.deletion).empty(); }, 5s));
    EXPECT_EQ(context.Get(context.deletion), "ok");
    Child().output.Write("later\n");
    Child().End(3);
    ASSERT_TRUE(WaitUntil([&] { return context.Events().size() >= 2; }, 5s));
    std::this_thread::sleep_for(50ms);
    const std::string child = std::to_string(id);
    EXPECT_EQ(context.Events(), (std::vector<std::string>{child + " out delete", child + " exit 3"}));
}

TEST_F(ContextTest, ADeleteFromAHostThreadEndsTheContextCallbacksOnceTheExitIsAnnounced) {
    const auto id = Spawn();
    auto record = ChildProcesses::Get(id);
    auto& child = Child();
    Context context;
    OnOutput(id, context);
    std::thread deleter([&] { Take(DLLInterface::DeleteChildProcess(id)); });
    child.output.Write("before the end\n");
    ASSERT_TRUE(WaitUntil([&] { return context.Events().size() == 1; }, 5s)) << "a line before the end is heard";
    child.End(0, true);  // a process it started still holds its streams
    deleter.join();
    child.output.Write("after the delete\n");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(context.Events(), std::vector<std::string>{std::to_string(id) + " out before the end"});
    child.output.Close();
    child.error.Close();
}

// An exit callback that holds the exit watcher until the test releases it.
void OnExitBlocking(void* context, std::int32_t id, std::int32_t code) {
    auto& seen = *static_cast<Context*>(context);
    OnExit(context, id, code);
    seen.entered.Set();
    seen.release.Wait();
}

TEST_F(ContextTest, ADeleteFromAHostThreadDuringTheAnnouncementReturnsOnceEveryExitCallbackWasCalled) {
    const auto id = Spawn();
    Context first, second;
    Take(DLLInterface::OnChildProcessExitWithContext(id, OnExitBlocking, &first));
    Take(DLLInterface::OnChildProcessExitWithContext(id, OnExit, &second));
    Child().End(6);
    // The announcement is under way: the exit is known, the first callback runs.
    ASSERT_TRUE(first.entered.WaitFor(5s));
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        Take(DLLInterface::DeleteChildProcess(id));
        deleted = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(deleted) << "the delete returned while an exit callback ran";
    first.release.Set();
    deleter.join();
    // Once the delete has returned, every exit callback has had its one call, and none comes later.
    EXPECT_EQ(second.Events(), std::vector<std::string>{std::to_string(id) + " exit 6"});
}

TEST_F(ContextTest, AWaitTellsWhetherTheExitCameWithinItsTimeout) {
    const auto id = Spawn();
    EXPECT_EQ(Take(DLLInterface::WaitForChildProcessExit(id, 0)).json, "false");
    EXPECT_EQ(Take(DLLInterface::WaitForChildProcessExit(id, 30)).json, "false");
    EXPECT_EQ(Take(DLLInterface::WaitForChildProcessExit(id, -1)).message, "The timeout -1 ms is below 0");
    EXPECT_EQ(Take(DLLInterface::WaitForChildProcessExit(4711, 10)).message, "No child process has the id 4711");
    std::thread ender([&] {
        std::this_thread::sleep_for(50ms);
        Child().End(0);
    });
    EXPECT_EQ(Take(DLLInterface::WaitForChildProcessExit(id, 10000)).json, "true");
    ender.join();
    EXPECT_EQ(Take(DLLInterface::WaitForChildProcessExit(id, 0)).json, "true");
}

TEST_F(ContextTest, TheStartsCallbacksAreInPlaceBeforeTheChildRunsAndTheOptionsReachTheLauncher) {
    fake.launcher.firstOutput = "first\n";
    Context context;
    const auto outcome = Take(DLLInterface::SpawnChildProcessWithOptions(
        u"worker.exe", u"", std::nullopt, std::nullopt, std::nullopt,
        u"{\"newProcessGroup\":true,\"killOnHostExit\":true,\"priority\":128}", OnLine, OnExit, &context));
    ASSERT_FALSE(outcome.error) << outcome.message;
    started.push_back(ChildProcesses::Get(outcome.integer));
    Child().End(9);
    ASSERT_TRUE(WaitUntil([&] { return context.Events().size() >= 2; }, 5s));
    const std::string id = std::to_string(outcome.integer);
    EXPECT_EQ(context.Events(), (std::vector<std::string>{id + " out first", id + " exit 9"}));
    const auto request = fake.launcher.Requests().back();
    ASSERT_TRUE(request.options.has_value());
    EXPECT_TRUE(request.options->killOnHostExit);
    EXPECT_EQ(request.options->priority, Bridge::Process::PriorityClass::High);
    EXPECT_FALSE(request.userName.has_value()) << "no account: the host's own";
    EXPECT_TRUE(started.back()->LeadsNewProcessGroup());

    // A refusal starts nothing and leaves no record.
    const auto requests = fake.launcher.Requests().size();
    const auto records = ChildProcesses::GetAll().size();
    const auto refused = Take(DLLInterface::SpawnChildProcessWithOptions(
        u"worker.exe", u"", std::nullopt, std::nullopt, std::nullopt, u"{\"priority\":7}", OnLine, OnExit, &context));
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(fake.launcher.Requests().size(), requests);
    EXPECT_EQ(ChildProcesses::GetAll().size(), records);
    // An account needs its password, before anything starts.
    const auto noPassword = Take(DLLInterface::SpawnChildProcessWithOptions(
        u"worker.exe", u"", std::nullopt, u"someone", std::nullopt, std::nullopt, nullptr, nullptr, nullptr));
    EXPECT_TRUE(noPassword.error);
    EXPECT_EQ(fake.launcher.Requests().size(), requests);
    // A password that cannot be converted (a text over 2 GiB, say) leaves no record either.
    const Bridge::Result::SecretArgument unconvertible(
        "x",
        [](const char*, std::uint32_t) -> std::optional<Bridge::SecretText> {
            throw Failure(u"Text argument is too long", Bridge::ErrorCode::InvalidParameter);
        },
        0);
    EXPECT_TRUE(Take(DLLInterface::SpawnChildProcessWithOptions(u"worker.exe", u"", u"C:\\work", u"someone",
                                                                unconvertible, std::nullopt, nullptr, nullptr, nullptr))
                    .error);
    EXPECT_EQ(ChildProcesses::GetAll().size(), records) << "a record outlived a start that failed before it";
    // A failed start calls nothing of the host's and leaves no record either.
    fake.launcher.failNext = Failure(u"The system cannot find the file specified", 2);
    Context failed;
    EXPECT_TRUE(Take(DLLInterface::SpawnChildProcessWithOptions(u"missing.exe", u"", std::nullopt, std::nullopt,
                                                                std::nullopt, u"{}", OnLine, OnExit, &failed))
                    .error);
    EXPECT_EQ(ChildProcesses::GetAll().size(), records);
    EXPECT_TRUE(failed.Events().empty());
}

}  // namespace
