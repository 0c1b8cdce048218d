#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "process/processes.h"
#include "result/results.h"
#include "outcome.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::ChildProcess::ChildProcesses;
using Bridge::Process::ChildProcess::Completion;
using Bridge::Process::ChildProcess::DLLInterface;
using Bridge::Process::ChildProcess::OutputItem;
using Bridge::Result::Results;
using namespace std::chrono_literals;

using Bridge::Testing::Outcome;
using Bridge::Testing::Take;

std::u16string Wide(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

std::wstring TestDirectory() {
    wchar_t path[MAX_PATH];
    std::wstring directory(path, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
    return directory.substr(0, directory.find_last_of(L'\\'));
}

std::u16string HelperPath() { return Wide(TestDirectory() + L"\\kdwb_helper.exe"); }

// A child started through the exports, with listeners that keep what it writes and its exit.
class Child {
public:
    explicit Child(const std::u16string& arguments, std::optional<std::u16string> directory = std::nullopt) {
        const auto outcome = Take(DLLInterface::SpawnChildProcess(HelperPath(), arguments, directory));
        if (outcome.error) throw std::runtime_error("start failed: " + outcome.message);
        id = outcome.integer;
        record = ChildProcesses::Get(id);
        record->GetIo().onOutput([this](const OutputItem& item) {
            std::lock_guard lock(guard);
            (item.IsError() ? errorLines : outputLines).push_back(Narrow(item.GetValue()));
        });
        record->OnExit([this] {
            exitCalls++;
            announced.Set();
        });
    }
    ~Child() {
        if (!record->HasExited()) {
            try {
                record->GetNative().Terminate();
            } catch (...) {
            }
            announced.WaitFor(5s);
        }
        ChildProcesses::Remove(*record);
    }
    void Send(const char16_t* line) { EXPECT_FALSE(Take(DLLInterface::ChildProcessSendInput(id, line)).error); }
    bool WaitForAnnouncement() { return announced.WaitFor(10s); }
    std::vector<std::string> Output() {
        std::lock_guard lock(guard);
        return outputLines;
    }
    std::vector<std::string> Errors() {
        std::lock_guard lock(guard);
        return errorLines;
    }

    std::int32_t id = 0;
    std::shared_ptr<Bridge::Process::ChildProcess::ChildProcess> record;
    std::atomic<int> exitCalls{0};
    Completion announced;

private:
    std::mutex guard;
    std::vector<std::string> outputLines, errorLines;
};

using Lines = std::vector<std::string>;

TEST(ChildProcess, StartsWithItsArgumentsInTheGivenDirectoryOrTheHosts) {
    {
        Child child(u"report", u"C:\\windows");
        child.Send(u"go");
        ASSERT_TRUE(child.WaitForAnnouncement());
        EXPECT_EQ(child.Output(), (Lines{"C:\\windows", "\"" + Narrow(HelperPath()) + "\" report"}));
    }
    wchar_t current[MAX_PATH];
    std::wstring here(current, ::GetCurrentDirectoryW(MAX_PATH, current));
    for (auto directory : {std::optional<std::u16string>(), std::optional<std::u16string>(u"")}) {
        Child child(u"report", directory);
        child.Send(u"go");
        ASSERT_TRUE(child.WaitForAnnouncement());
        ASSERT_FALSE(child.Output().empty());
        EXPECT_EQ(child.Output()[0], Narrow(Wide(here)));
    }
}

TEST(ChildProcess, DeliversEveryLineOfBothStreamsInOrder) {
    Child child(u"script");
    child.Send(u"go");
    ASSERT_TRUE(child.WaitForAnnouncement());
    EXPECT_EQ(child.Output(), (Lines{"a", "b", "c", "", "d", "", "last"}));
    EXPECT_EQ(child.Errors(), (Lines{"e1", "e2"}));
    EXPECT_EQ(child.exitCalls.load(), 1);
}

TEST(ChildProcess, InputArrivesAsTheTextAndCrLf) {
    Child child(u"echo-input 2");
    child.Send(u"hello");
    EXPECT_FALSE(Take(DLLInterface::ChildProcessSendInput(child.id, std::nullopt)).error);
    ASSERT_TRUE(child.WaitForAnnouncement());
    EXPECT_EQ(child.Output(), (Lines{"68656c6c6f0d0a", "0d0a"}));
    const auto late = Take(DLLInterface::ChildProcessSendInput(child.id, u"nobody reads this"));
    EXPECT_TRUE(late.error) << "its input pipe has no reader any more";
}

TEST(ChildProcess, ExitStateAndCodeFollowTheChild) {
    Child child(u"report");
    EXPECT_EQ(Take(DLLInterface::ChildProcessHasExited(child.id)).text, "False");
    const auto running = Take(DLLInterface::GetChildProcessExitCode(child.id));
    EXPECT_TRUE(running.error);
    child.Send(u"go");
    ASSERT_TRUE(child.WaitForAnnouncement());
    EXPECT_EQ(Take(DLLInterface::ChildProcessHasExited(child.id)).text, "True");
    EXPECT_EQ(Take(DLLInterface::GetChildProcessExitCode(child.id)).integer, 0);

    const auto coded = Take(DLLInterface::SpawnChildProcess(HelperPath(), u"exit 3", std::nullopt));
    ASSERT_FALSE(coded.error);
    auto record = ChildProcesses::Get(coded.integer);
    for (int i = 0; i < 500 && !record->HasExited(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Take(DLLInterface::GetChildProcessExitCode(coded.integer)).integer, 3);
    ChildProcesses::Remove(*record);
}

TEST(ChildProcess, ListsTheProcessesItStartedAlsoAfterItEnded) {
    Child child(u"spawn 2 20000");
    std::string children;
    for (int i = 0; i < 200; ++i) {
        children = Take(DLLInterface::GetChildProcesses(child.id)).text;
        if (std::count(children.begin(), children.end(), ',') == 1) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(std::count(children.begin(), children.end(), ','), 1) << children;
    child.record->GetNative().Terminate();
    ASSERT_TRUE(child.WaitForAnnouncement());
    EXPECT_EQ(Take(DLLInterface::GetChildProcesses(child.id)).text, children);
    for (const auto& id : {children.substr(0, children.find(',')), children.substr(children.find(',') + 1)}) {
        Bridge::Process::Processes::Get(std::stoi(id)).Kill();
    }
}

TEST(ChildProcess, AGrandchildHoldingTheStreamsDelaysTheAnnouncementAndKeepsDelivering) {
    Child child(u"grandchild 3500");
    child.Send(u"go");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.WaitForAnnouncement());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 1800ms) << "about a second per open stream";
    EXPECT_LT(waited, 3400ms);
    EXPECT_EQ(child.Output(), Lines{"parent"});
    for (int i = 0; i < 500 && child.Output().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(child.Output(), (Lines{"parent", "late"}));
}

TEST(ChildProcess, FailedStartsGiveErrorsAndLeaveNothingBehind) {
    // This program's own children (Wine gives a console program a conhost.exe of its own).
    const auto ownChildren = [] {
        return Bridge::Process::JoinProcessIds(Bridge::Process::Processes::Get(static_cast<std::int32_t>(::GetCurrentProcessId())).GetChildren());
    };
    const auto before = ownChildren();
    const struct {
        const char* name;
        std::uint64_t (*start)();
    } cases[] = {
        {"missing program", [] { return DLLInterface::SpawnChildProcess(u"C:\\no\\such\\program.exe", std::nullopt, std::nullopt); }},
        {"missing directory", [] { return DLLInterface::SpawnChildProcess(HelperPath(), u"sleep 10000", u"C:\\no\\such\\dir"); }},
        {"absent program", [] { return DLLInterface::SpawnChildProcess(std::nullopt, std::nullopt, std::nullopt); }},
        {"absent password", [] { return DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"sleep 10000", std::nullopt, u"someone", std::nullopt); }},
        // Wine has no start under another account: the platform's failure, for real.
        {"another account", [] { return DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"sleep 10000", std::nullopt, u"someone", u"pw"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = Take(c.start());
        EXPECT_TRUE(outcome.error);
        EXPECT_FALSE(outcome.message.empty());
        EXPECT_EQ(outcome.message.find("pw"), std::string::npos);
        EXPECT_EQ(ChildProcesses::Get(0), nullptr);
    }
    EXPECT_EQ(ownChildren(), before) << "a failed start left a process running";
}

TEST(ChildProcess, AnEmptyAccountNameStartsUnderTheHostsOwnAccount) {
    const auto outcome = Take(DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"exit 0", std::nullopt, u"", u"ignored"));
    ASSERT_FALSE(outcome.error) << outcome.message;
    auto record = ChildProcesses::Get(outcome.integer);
    for (int i = 0; i < 500 && !record->HasExited(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(record->HasExited());
    ChildProcesses::Remove(*record);
}

TEST(ChildProcess, ManyChildrenFromManyThreadsLoseNoLineAndLeakNoHandle) {
    constexpr int threads = 8, perThread = 4, lines = 10000;
    DWORD handlesBefore = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handlesBefore);
    struct Tally {
        std::mutex guard;
        std::vector<int> numbers;
        bool wellFormed = true;
        std::atomic<int> exits{0};
        Completion announced;
    };
    std::vector<std::unique_ptr<Tally>> tallies;
    for (int i = 0; i < threads * perThread; ++i) {
        tallies.push_back(std::make_unique<Tally>());
        tallies.back()->numbers.reserve(lines);
    }
    std::vector<std::shared_ptr<Bridge::Process::ChildProcess::ChildProcess>> records(threads * perThread);
    std::atomic<int> refusedStarts{0};
    std::mutex startFailureGuard;
    std::string startFailure;
    std::vector<std::thread> hosts;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        hosts.emplace_back([&, t] {
            for (int k = 0; k < perThread; ++k) {
                const int slot = t * perThread + k;
                Tally& tally = *tallies[slot];
                auto outcome = Take(DLLInterface::SpawnChildProcess(HelperPath(), u"lines 10000 20", std::nullopt));
                // Under this load Wine now and then refuses a start ("Internal error"); a host
                // starts again.
                for (int retry = 0; outcome.error && retry < 3; ++retry) {
                    ++refusedStarts;
                    outcome = Take(DLLInterface::SpawnChildProcess(HelperPath(), u"lines 10000 20", std::nullopt));
                }
                if (outcome.error) {
                    std::lock_guard lock(startFailureGuard);
                    startFailure = outcome.message;
                    continue;
                }
                auto record = ChildProcesses::Get(outcome.integer);
                records[slot] = record;
                record->GetIo().onOutput([&tally](const OutputItem& item) {
                    std::lock_guard lock(tally.guard);
                    const auto& line = item.GetValue();
                    if (line.size() != 19 || item.IsError()) tally.wellFormed = false;
                    int number = 0;
                    for (std::size_t i = 0; i < 8 && i < line.size(); ++i) number = number * 10 + (line[i] - u'0');
                    tally.numbers.push_back(number);
                });
                record->OnExit([&tally] {
                    ++tally.exits;
                    tally.announced.Set();
                });
                Take(DLLInterface::ChildProcessSendInput(outcome.integer, u"go"));
            }
        });
    }
    for (auto& host : hosts) host.join();
    // Wine's refusals stay rare, or the test no longer says much.
    EXPECT_LE(refusedStarts.load(), 2);
    for (int slot = 0; slot < threads * perThread; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_NE(records[slot], nullptr) << startFailure;
        Tally& tally = *tallies[slot];
        ASSERT_TRUE(tally.announced.WaitFor(60s));
        // Under this load a reader may still be draining when the bounded wait ends; the rest of
        // its lines follow the announcement.
        for (int i = 0; i < 600; ++i) {
            {
                std::lock_guard lock(tally.guard);
                if (tally.numbers.size() >= static_cast<std::size_t>(lines)) break;
            }
            std::this_thread::sleep_for(50ms);
        }
        std::lock_guard lock(tally.guard);
        EXPECT_TRUE(tally.wellFormed);
        ASSERT_EQ(tally.numbers.size(), static_cast<std::size_t>(lines));
        for (int i = 0; i < lines; ++i) ASSERT_EQ(tally.numbers[i], i);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Every child's streams closed with it: no announcement waited out the drain limit.
    EXPECT_LT(elapsed, 30s);
    std::this_thread::sleep_for(100ms);
    for (auto& tally : tallies) EXPECT_EQ(tally->exits.load(), 1);
    for (auto& record : records) ChildProcesses::Remove(*record);
    records.clear();
    DWORD handlesAfter = 0;
    for (int i = 0; i < 100; ++i) {
        ::GetProcessHandleCount(::GetCurrentProcess(), &handlesAfter);
        if (handlesAfter <= handlesBefore) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(handlesAfter, handlesBefore);
}

}  // namespace
