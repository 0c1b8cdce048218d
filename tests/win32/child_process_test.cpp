#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "child_process/io/console_code_pages.h"
#include "child_process/io/win32/code_pages.h"
#include "child_process/platform/win32/input_pipe.h"
#include "process/processes.h"
#include "result/results.h"
#include "test_bounds.h"
#include "test_doubles.h"
#include "win32/ansi_text.h"
#include "win32/local_memory.h"
#include "win32/system_failure.h"
#include "win32/token_information.h"
#include "helper_process.h"
#include "outcome.h"
#include "steady_handles.h"
#include "text.h"
#include "wait_until.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::ChildProcess::ChildProcesses;
using Bridge::Process::ChildProcess::Completion;
using Bridge::Process::ChildProcess::DLLInterface;
using Bridge::Process::ChildProcess::OutputItem;
using Bridge::Result::Results;
using namespace std::chrono_literals;

using Bridge::Testing::Outcome;
using Bridge::Testing::SteadyHandleCount;
using Bridge::Testing::Take;
using Bridge::Testing::WaitUntil;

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
            } catch (...) {}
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
        EXPECT_EQ(child.Output()[0], Narrow(U16(here)));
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

TEST(ChildProcess, AKillADeleteOrTheChildsEndFreesASenderThatTheChildLeavesWaiting) {
    // 1 MiB is more than the input pipe holds, and these children read none of it. A child whose
    // input nobody else holds closes the pipe as it ends: the write then fails as the system says.
    Bridge::Testing::TestBounds bounds(100, 20000);
    const std::u16string mebibyte(std::size_t{1} << 20, u'x');
    const std::string brokenPipe = Narrow(Bridge::Win32::SystemMessage(ERROR_BROKEN_PIPE));
    const std::string noData = Narrow(Bridge::Win32::SystemMessage(ERROR_NO_DATA));
    const struct {
        const char* what;
        const char16_t* arguments;  // after "go", for those that read it
        void (*act)(Child& child);
        const char* message;  // what the failure begins with, after "The child process ID "
        bool pipeMayClose;    // the pipe closes as the child ends: its failure may be the system's
    } cases[] = {
        {"killed", u"sleep 30000",
         [](Child& child) { EXPECT_FALSE(Take(DLLInterface::KillChildProcess(child.id)).error); },
         "ended before it took the line: ", true},
        {"deleted", u"sleep 30000",
         [](Child& child) {
             std::thread([id = child.id] { Take(DLLInterface::DeleteChildProcess(id)); }).detach();
             std::this_thread::sleep_for(300ms);
             child.record->GetNative().Terminate();  // lets the delete return
         },
         "was deleted before it took the line: ", false},
        {"ended by itself, a process it started holding its input", u"chatter 1 1500 700", [](Child&) {},
         "ended before it took the line: ", false},
        {"ended by itself", u"sleep 700", [](Child&) {}, "ended before it took the line: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Child child(c.arguments);
        if (std::u16string_view(c.arguments).rfind(u"chatter", 0) == 0) child.Send(u"go");
        std::string message;
        std::chrono::steady_clock::time_point returned;
        std::thread sender([&] {
            message = Take(DLLInterface::ChildProcessSendInput(child.id, mebibyte)).message;
            returned = std::chrono::steady_clock::now();
        });
        std::this_thread::sleep_for(200ms);
        const auto acted = std::chrono::steady_clock::now();
        c.act(child);
        sender.join();
        EXPECT_LT(returned - acted, 1500ms);
        const std::string named = "The child process " + std::to_string(child.id) + " ";
        const bool closed = c.pipeMayClose && (message == brokenPipe || message == noData);
        EXPECT_TRUE(closed || message.rfind(named + c.message, 0) == 0) << message;
    }
}

TEST(ChildProcess, TheInputPipeHasOneReaderEndAsAnAnonymousPipesOfThisAccountOnly) {
    using Bridge::Process::Platform::Win32::InputPipe;
    InputPipe pipe;
    // The child's end: a synchronous byte-mode pipe end that it may set to another wait mode, and
    // that nothing inherits but the start it is made inheritable for.
    EXPECT_EQ(::GetFileType(pipe.read.Get()), static_cast<DWORD>(FILE_TYPE_PIPE));
    DWORD flags = 0;
    ASSERT_TRUE(::GetNamedPipeInfo(pipe.read.Get(), &flags, nullptr, nullptr, nullptr));
    EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u);
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    EXPECT_TRUE(::SetNamedPipeHandleState(pipe.read.Get(), &mode, nullptr, nullptr)) << ::GetLastError();
    mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    EXPECT_TRUE(::SetNamedPipeHandleState(pipe.read.Get(), &mode, nullptr, nullptr));
    DWORD handleFlags = 0;
    ASSERT_TRUE(::GetHandleInformation(pipe.read.Get(), &handleFlags));
    EXPECT_EQ(handleFlags & HANDLE_FLAG_INHERIT, 0u);
    // Its name can be opened no more: the one instance has its reader.
    alignas(FILE_NAME_INFO) unsigned char buffer[sizeof(FILE_NAME_INFO) + 512 * sizeof(wchar_t)] = {};
    auto* name = reinterpret_cast<FILE_NAME_INFO*>(buffer);
    ASSERT_TRUE(::GetFileInformationByHandleEx(pipe.read.Get(), FileNameInfo, name, sizeof buffer)) << ::GetLastError();
    const std::wstring path = L"\\\\.\\pipe" + std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t));
    EXPECT_NE(path.find(L"Korvanel-Daemon-Windows-Bridge.input."), std::wstring::npos) << Narrow(path);
    Bridge::Win32::ScopedHandle second(
        ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(second) << "a second reader opened the pipe";
    // Only the account of this thread may open the pipe.
    PACL dacl = nullptr;
    Bridge::Win32::ScopedLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ASSERT_EQ(::GetSecurityInfo(pipe.read.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, descriptor.Receive()),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    Bridge::Win32::ScopedHandle token;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive()));
    const auto user = Bridge::Win32::TokenInformation(token.Get(), TokenUser);
    EXPECT_TRUE(
        ::EqualSid(const_cast<DWORD*>(&allowed->SidStart), reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid));
}

TEST(ChildProcess, AWriteToTheInputStopsWhenItIsTakenTimedOutCancelledOrTheProcessEnds) {
    using Bridge::Process::Platform::InputWrite;
    using Bridge::Process::Platform::Win32::InputPipe;
    using Bridge::Process::Platform::Win32::InputWriter;
    const std::string mebibyte(std::size_t{1} << 20, 'x');
    const struct {
        const char* what;
        void (*act)(InputPipe& pipe, InputWriter& writer, HANDLE process);
        InputWrite::Stop stop;
    } cases[] = {
        {"taken",
         [](InputPipe& pipe, InputWriter&, HANDLE) {
             static char sink[65536];
             DWORD read = 0;
             for (std::size_t total = 0; total < (std::size_t{1} << 20) + 2; total += read) {
                 if (!::ReadFile(pipe.read.Get(), sink, sizeof sink, &read, nullptr)) break;
             }
         },
         InputWrite::Stop::Taken},
        {"timed out", [](InputPipe&, InputWriter&, HANDLE) {}, InputWrite::Stop::TimedOut},
        {"cancelled", [](InputPipe&, InputWriter& writer, HANDLE) { writer.Cancel(); }, InputWrite::Stop::Cancelled},
        {"ended", [](InputPipe&, InputWriter&, HANDLE process) { ::SetEvent(process); }, InputWrite::Stop::Ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InputPipe pipe;
        InputWriter writer(std::move(pipe.write));
        Bridge::Win32::ScopedHandle process(::CreateEventW(nullptr, TRUE, FALSE, nullptr));  // ends when set
        InputWrite outcome;
        const auto start = std::chrono::steady_clock::now();
        std::thread write([&] { outcome = writer.Write(mebibyte + "\r\n", process.Get(), 600); });
        std::this_thread::sleep_for(100ms);
        c.act(pipe, writer, process.Get());
        write.join();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.stop, c.stop);
        EXPECT_EQ(outcome.size, mebibyte.size() + 2);
        if (c.stop == InputWrite::Stop::Taken) {
            EXPECT_EQ(outcome.written, outcome.size);
        } else {
            EXPECT_LT(outcome.written, outcome.size);
        }
        EXPECT_LT(took, c.stop == InputWrite::Stop::TimedOut ? 2000ms : 550ms);
        if (c.stop == InputWrite::Stop::TimedOut) {
            EXPECT_GE(took, 570ms);
        }
    }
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
    WaitUntil([&] { return record->HasExited(); }, 5s);
    EXPECT_EQ(Take(DLLInterface::GetChildProcessExitCode(coded.integer)).integer, 3);
    ChildProcesses::Remove(*record);
}

TEST(ChildProcess, ListsTheProcessesItStartedAlsoAfterItEnded) {
    Child child(u"spawn 2 20000");
    std::string children;
    const auto started = [&] {
        return FinishedStarting(std::stoul(children.substr(0, children.find(',')))) &&
               FinishedStarting(std::stoul(children.substr(children.find(',') + 1)));
    };
    WaitUntil(
        [&] {
            children = Take(DLLInterface::GetChildProcesses(child.id)).text;
            return std::count(children.begin(), children.end(), ',') == 1 && started();
        },
        4s, 20ms);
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
    WaitUntil([&] { return child.Output().size() >= 2; }, 5s);
    EXPECT_EQ(child.Output(), (Lines{"parent", "late"}));
}

// When the child ends, a process that inherited its output has one write of 4 MB under way,
// far more than the pipe holds, and the host takes 2 ms a line of 1,000 bytes. The pipe counts
// that whole write as unread, but a process that has ended has no write under way: only the
// bufferful that the pipe holds can be the child's. So the exit comes after some 64 of the
// holder's lines and the bounds, not after its 4,000 (8 s).
TEST(ChildProcess, AHoldersWriteUnderWayWhenTheChildEndsIsNotTakenForTheChilds) {
    Bridge::Testing::TestBounds bounds(200, 5000);
    Child child(u"burst 4000000 500");
    std::atomic<bool> slow{true};
    child.record->GetIo().onOutput([&](const OutputItem&) {
        if (slow) std::this_thread::sleep_for(2ms);
    });
    child.Send(u"go");
    ASSERT_TRUE(child.record->GetNative().WaitForExitWithin(10000));
    const auto ended = std::chrono::steady_clock::now();
    const bool announced = child.announced.WaitFor(30s);
    const auto took = std::chrono::steady_clock::now() - ended;
    slow = false;
    // The listener above lives on this stack: its readers must be done with it (the holder ends
    // once its write is read).
    WaitUntil([&] { return child.record->GetIo().ListenerCount() == 0; }, 30s, 5ms);
    ASSERT_TRUE(announced);
    EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto lines = child.Output();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "parent");
    EXPECT_EQ(lines.size(), 4001u) << "a line of the holder's was lost";
}

TEST(ChildProcess, FailedStartsGiveErrorsAndLeaveNothingBehind) {
    // This program's own children (Wine gives a console program a conhost.exe of its own).
    const auto ownChildren = [] {
        return Bridge::Process::JoinProcessIds(
            Bridge::Process::Processes::Get(static_cast<std::int32_t>(::GetCurrentProcessId())).GetChildren());
    };
    const auto before = ownChildren();
    const struct {
        const char* name;
        std::uint64_t (*start)();
    } cases[] = {
        {"missing program",
         [] { return DLLInterface::SpawnChildProcess(u"C:\\no\\such\\program.exe", std::nullopt, std::nullopt); }},
        {"missing directory",
         [] { return DLLInterface::SpawnChildProcess(HelperPath(), u"sleep 10000", u"C:\\no\\such\\dir"); }},
        {"absent program", [] { return DLLInterface::SpawnChildProcess(std::nullopt, std::nullopt, std::nullopt); }},
        {"command line over 32767 characters",
         [] {
             return DLLInterface::SpawnChildProcess(HelperPath(), u"sleep 10000 " + std::u16string(32767, u'x'),
                                                    std::nullopt);
         }},
        {"program name of 16 MiB",
         [] { return DLLInterface::SpawnChildProcess(std::u16string(1 << 24, u'p'), std::nullopt, std::nullopt); }},
        {"absent password",
         [] {
             return DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"sleep 10000", std::nullopt, u"someone",
                                                          std::nullopt);
         }},
        // Wine has no start under another account: the platform's failure, for real.
        {"another account",
         [] {
             return DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"sleep 10000", std::nullopt, u"someone",
                                                          u"pw");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = Take(c.start());
        EXPECT_TRUE(outcome.error);
        EXPECT_FALSE(outcome.message.empty());
        // Wine's start under an account fails without setting an error: a failure must not read
        // as the system's text for success.
        EXPECT_NE(outcome.message, Narrow(Bridge::Win32::SystemMessage(ERROR_SUCCESS)));
        EXPECT_EQ(outcome.message.find("pw"), std::string::npos);
        EXPECT_EQ(ChildProcesses::Get(0), nullptr);
    }
    EXPECT_EQ(ownChildren(), before) << "a failed start left a process running";
}

TEST(ChildProcess, ARelativeProgramIsFoundFromTheHostNotFromTheWorkingDirectory) {
    // The helper lies in this program's directory, "...\\bin"; "bin\\kdwb_helper.exe" names it
    // from the directory above.
    const std::wstring here = HelperProcess::Directory();
    const std::wstring above = here.substr(0, here.find_last_of(L'\\'));
    const std::u16string relative = U16(here.substr(above.size() + 1)) + u"\\kdwb_helper.exe";
    wchar_t saved[MAX_PATH];
    const DWORD savedLength = ::GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(::SetCurrentDirectoryW(above.c_str()));
    const auto found = Take(DLLInterface::SpawnChildProcess(relative, u"exit 0", u"C:\\windows"));
    ASSERT_TRUE(::SetCurrentDirectoryW(L"C:\\windows"));
    const auto notFound = Take(DLLInterface::SpawnChildProcess(relative, u"exit 0", U16(above)));
    ::SetCurrentDirectoryW(std::wstring(saved, savedLength).c_str());
    EXPECT_FALSE(found.error) << found.message;
    EXPECT_TRUE(notFound.error) << "the program was looked for in the working directory";
    if (!found.error) Take(DLLInterface::DeleteChildProcess(found.integer));
}

TEST(ChildProcess, AnEmptyAccountNameStartsUnderTheHostsOwnAccount) {
    const auto outcome =
        Take(DLLInterface::SpawnChildProcessAsUser(HelperPath(), u"exit 0", std::nullopt, u"", u"ignored"));
    ASSERT_FALSE(outcome.error) << outcome.message;
    auto record = ChildProcesses::Get(outcome.integer);
    EXPECT_TRUE(WaitUntil([&] { return record->HasExited(); }, 5s));
    ChildProcesses::Remove(*record);
}

// Starts threads x perThread children that write `lines` numbered lines each, from that many
// host threads at once, and checks that every line arrives once and in order and every exit is
// announced once.
// `refused`, when given, counts the starts that Wine refused (each tried again).
void RunManyChildren(int threads, int perThread, int lines, int* refused = nullptr) {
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
        tallies.back()->numbers.reserve(static_cast<std::size_t>(lines));
    }
    std::vector<std::shared_ptr<Bridge::Process::ChildProcess::ChildProcess>> records(threads * perThread);
    std::atomic<int> refusedStarts{0};
    std::mutex startFailureGuard;
    std::string startFailure;
    std::vector<std::thread> hosts;
    const std::u16string arguments = u"lines " + U16(std::to_wstring(lines)) + u" 20";
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        hosts.emplace_back([&, t] {
            for (int k = 0; k < perThread; ++k) {
                const int slot = t * perThread + k;
                Tally& tally = *tallies[slot];
                auto outcome = Take(DLLInterface::SpawnChildProcess(HelperPath(), arguments, std::nullopt));
                // Under this load Wine now and then refuses a start ("Internal error"); a host
                // starts again.
                for (int retry = 0; outcome.error && retry < 3; ++retry) {
                    ++refusedStarts;
                    outcome = Take(DLLInterface::SpawnChildProcess(HelperPath(), arguments, std::nullopt));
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
    // Wine's refusals stay rare, or the test says little.
    EXPECT_LE(refusedStarts.load(), 2);
    for (int slot = 0; slot < threads * perThread; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_NE(records[slot], nullptr) << startFailure;
        Tally& tally = *tallies[slot];
        ASSERT_TRUE(tally.announced.WaitFor(60s));
        // The announcement comes after every line the child wrote.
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
    // The children's threads let go of their records a moment after the announcement; a record
    // that dies closes its process and pipe handles.
    std::vector<std::weak_ptr<Bridge::Process::ChildProcess::ChildProcess>> alive;
    for (auto& record : records) {
        ChildProcesses::Remove(*record);
        alive.push_back(record);
    }
    records.clear();
    for (const auto& record : alive) {
        EXPECT_TRUE(WaitUntil([&] { return record.expired(); }, 2s)) << "a record outlived its threads";
    }
    if (refused != nullptr) *refused = refusedStarts.load();
}

TEST(ChildProcess, ManyChildrenFromManyThreadsLoseNoLineAndLeakNoHandle) {
    constexpr int threads = 8, perThread = 4;
    // Warm-up, not counted. The first run of this load leaves behind what the process makes once
    // and keeps for its life: the thread library's record of this test's own thread (a handle of
    // it), the two semaphores of a condition variable of the runtime's, and events of
    // process-wide locks; later runs leave nothing. The lock events are left out of the count
    // anyway (steady_handles.h): when they are born depends on timing alone.
    RunManyChildren(threads, perThread, 100);
    const std::size_t handlesBefore = SteadyHandleCount();
    const auto handleSetBefore = Bridge::Testing::CheckedHandles();
    int refusedStarts = 0;
    RunManyChildren(threads, perThread, 10000, &refusedStarts);
    const auto refused = static_cast<std::size_t>(refusedStarts);
    if (refused == 0) {
        EXPECT_EQ(SteadyHandleCount(), handlesBefore);
    } else {
        EXPECT_EQ(Bridge::Testing::HandlesLeftBeyondRefusedStarts(handlesBefore, handleSetBefore, refused), "");
    }
}

using Bridge::Process::ChildProcess::io::CharacterLayout;
using Bridge::Process::ChildProcess::io::ConsoleCodePages;
using Bridge::Process::ChildProcess::io::Win32::LayoutOf;

// The host's console code pages as a test sets them.
class FixedCodePages final : public ConsoleCodePages {
public:
    FixedCodePages(std::uint32_t input, std::uint32_t output) : input_(input), output_(output), swap_(*this) {}
    std::uint32_t Input() override { return input_; }
    std::uint32_t Output() override { return output_; }

private:
    std::uint32_t input_, output_;
    Bridge::Testing::SeamSwap<ConsoleCodePages> swap_;
};

TEST(CodePages, LayoutsFollowTheSystemsCodePageTables) {
    using Kind = CharacterLayout::Kind;
    const struct {
        UINT codePage;
        Kind kind;
        int leadBytes;
    } cases[] = {
        {1252, Kind::SingleByte, 0},  {437, Kind::SingleByte, 0}, {932, Kind::DoubleByte, 60},
        {936, Kind::DoubleByte, 126}, {65001, Kind::Utf8, 0},     {54936, Kind::Gb18030, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        const CharacterLayout layout = LayoutOf(c.codePage);
        EXPECT_EQ(layout.kind, c.kind);
        EXPECT_EQ(std::count(layout.leadBytes.begin(), layout.leadBytes.end(), true), c.leadBytes);
    }
    // ASCII stands for itself in these; not in UTF-7, ISO-2022, or EBCDIC and the national
    // variants of ISO 646, where the system has them.
    for (UINT codePage : {1252u, 437u, 932u, 65001u, 54936u}) EXPECT_TRUE(LayoutOf(codePage).keepsAscii) << codePage;
    for (UINT codePage : {65000u, 50220u, 52936u, 37u, 500u, 20106u}) {
        if (codePage == 65000 || ::IsValidCodePage(codePage)) {
            EXPECT_FALSE(LayoutOf(codePage).keepsAscii) << codePage;
        }
    }
    // Shift-JIS: 0x81-0x9F and 0xE0-0xFC begin two-byte characters.
    const auto shiftJis = LayoutOf(932);
    EXPECT_TRUE(shiftJis.leadBytes[0x81] && shiftJis.leadBytes[0x9F] && shiftJis.leadBytes[0xE0]);
    EXPECT_FALSE(shiftJis.leadBytes[0x41] || shiftJis.leadBytes[0xA0]);
}

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

TEST(CodePages, InputReachesTheChildInCodePagesThatTakeNoDefaultCharacter) {
    // WideCharToMultiByte refuses a default character for these; each must still carry input.
    const UINT refusing[] = {42,    50220, 50221, 50222, 50225, 50227, 50229, 52936, 54936, 57002, 57003,
                             57004, 57005, 57006, 57007, 57008, 57009, 57010, 57011, 65000, 65001};
    const std::u16string text = u"\u65E5\u672C abc+";
    int tried = 0;
    for (UINT codePage : refusing) {
        SCOPED_TRACE(codePage);
        EXPECT_TRUE(Bridge::Win32::TakesNoDefaultCharacter(codePage));
        // Wine has only UTF-7 and UTF-8 of these; Windows has them all.
        if (!::IsValidCodePage(codePage)) continue;
        ++tried;
        const std::string bytes = Bridge::Win32::ToCodePage(codePage, text);
        EXPECT_FALSE(bytes.empty());
        const FixedCodePages codePages(codePage, 0);
        Child child(u"echo-input 1");
        child.Send(text.c_str());
        ASSERT_TRUE(child.WaitForAnnouncement());
        EXPECT_EQ(child.Output(), Lines{Hex(bytes) + "0d0a"});
    }
    EXPECT_GE(tried, 2) << "UTF-7 and UTF-8 are on every system";
    for (UINT codePage : {0u, 437u, 932u, 1252u}) EXPECT_FALSE(Bridge::Win32::TakesNoDefaultCharacter(codePage));
}

std::mutex hostLineGuard;
std::vector<std::string> hostLines;
void KeepHostLine(const char* value, std::int32_t) {
    std::lock_guard lock(hostLineGuard);
    hostLines.emplace_back(value);
}

TEST(CodePages, AnAsciiLineOfAUtf7ChildIsDecoded) {
    // "caf+AOk-" is UTF-7 for "caf\u00E9". The host's own console in UTF-7 where the system
    // allows that, else the code pages as the seam gives them.
    const UINT savedOutput = ::GetConsoleOutputCP();
    const bool realConsole = savedOutput != 0 && ::SetConsoleOutputCP(CP_UTF7) && ::GetConsoleOutputCP() == CP_UTF7;
    std::optional<FixedCodePages> codePages;
    if (!realConsole) codePages.emplace(0, CP_UTF7);
    std::printf("UTF-7 from %s\n", realConsole ? "the console" : "the seam");
    const auto outcome =
        Take(DLLInterface::SpawnChildProcess(HelperPath(), u"repeat 1 6361662b414f6b2d0a6f6b0a", std::nullopt));
    if (realConsole) ::SetConsoleOutputCP(savedOutput);
    ASSERT_FALSE(outcome.error) << outcome.message;
    {
        std::lock_guard lock(hostLineGuard);
        hostLines.clear();
    }
    auto record = ChildProcesses::Get(outcome.integer);
    std::vector<std::u16string> lines;
    record->GetIo().onOutput([&](const OutputItem& item) { lines.push_back(item.GetValue()); });
    ASSERT_FALSE(Take(DLLInterface::OnChildProcessOutput(outcome.integer, KeepHostLine)).error);
    if (realConsole) ::SetConsoleOutputCP(CP_UTF7);
    Take(DLLInterface::ChildProcessSendInput(outcome.integer, u"go"));
    EXPECT_FALSE(Take(DLLInterface::DeleteChildProcess(outcome.integer)).error);
    if (realConsole) ::SetConsoleOutputCP(savedOutput);
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"caf\u00E9", u"ok"}));
    std::lock_guard lock(hostLineGuard);
    EXPECT_EQ(hostLines, (std::vector<std::string>{Bridge::Win32::ToHostText(u"caf\u00E9", 0), "ok"}));
}

// A long line in a multi-byte code page: its pieces are whole characters that join to the line.
TEST(CodePages, PiecesOfALongLineAreWholeCharacters) {
    const struct {
        UINT codePage;
        const char16_t* hexPattern;
        std::u16string pattern;
    } cases[] = {
        {65001, u"61c3a9", u"a\u00E9"},  // a, e acute
        {932, u"6182a0", u"a\u3042"},    // a, hiragana a
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        const FixedCodePages codePages(0, c.codePage);
        constexpr int repeats = 1100000;  // 3.3 MB: pieces of at most 1 MiB, cut at every alignment
        const auto outcome = Take(DLLInterface::SpawnChildProcess(
            HelperPath(), u"repeat 1100000 " + std::u16string(c.hexPattern), std::nullopt));
        ASSERT_FALSE(outcome.error) << outcome.message;
        auto record = ChildProcesses::Get(outcome.integer);
        std::vector<std::u16string> pieces;
        record->GetIo().onOutput([&](const OutputItem& item) { pieces.push_back(item.GetValue()); });
        Completion announced;
        record->OnExit([&] { announced.Set(); });
        Take(DLLInterface::ChildProcessSendInput(outcome.integer, u"go"));
        ASSERT_TRUE(announced.WaitFor(60s));
        ChildProcesses::Remove(*record);
        EXPECT_GE(pieces.size(), 4u);
        std::u16string joined;
        for (const auto& piece : pieces) {
            EXPECT_EQ(piece.find(u'\uFFFD'), std::u16string::npos) << "a piece was cut inside a character";
            joined += piece;
        }
        ASSERT_EQ(joined.size(), c.pattern.size() * repeats);
        for (std::size_t i = 0; i < joined.size(); i += c.pattern.size()) {
            ASSERT_EQ(joined.compare(i, c.pattern.size(), c.pattern), 0) << "at " << i;
        }
    }
}

}  // namespace

namespace {

// Here the library is linked into the test program, which rundll32 can load but in which it finds
// no entry: the helper ends without its mark, and the stop says so and leaves the child running.
TEST(GracefulStop, AHelperThatCannotRunTheEntryIsTheStopsErrorAndKillsNothing) {
    Child child(u"sleep 60000");
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = Take(DLLInterface::StopChildProcessGracefully(child.id, 100));
    EXPECT_TRUE(stopped.error);
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        // Wine's rundll32 leaves with 0 when it finds no entry; Windows shows a message box, which
        // the helper's bound ends.
        EXPECT_EQ(stopped.message,
                  "The stop helper of child process " + std::to_string(child.id) +
                      " (rundll32.exe) ended with the exit code 0x00000000 before it could do its work");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    EXPECT_EQ(Take(DLLInterface::ChildProcessHasExited(child.id)).text, "False");
    EXPECT_FALSE(child.record->GetNative().HasEnded());
}

}  // namespace
