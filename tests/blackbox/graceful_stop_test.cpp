// The graceful stop through the DLL, with console children that answer the control event or
// ignore it, and the helper's entry run by rundll32 as the stop runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "child_process/platform/win32/stop_helper.h"
#include "helper_process.h"
#include "library.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::HelperExitCode;
using Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::HelperStep;
using Korvanel::Daemon::Windows::Bridge::Testing::WaitUntil;

bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string ConsoleHelper() { return Narrow(HelperProcess::Directory() + L"\\kdwb_console_helper.exe"); }

// A console child of the library's that has installed its handler: "console-stop CODE" or
// "console-ignore". Killed, if it still runs, and forgotten at the end.
class ConsoleChild {
public:
    explicit ConsoleChild(const std::string& mode) {
        static std::atomic<int> serial{0};
        const std::string name =
            "kdwb-stop-ready-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial);
        ready_ = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        const auto started = TakeStart(
            [&] { return Dll().spawnChildProcess(ConsoleHelper().c_str(), (mode + " " + name).c_str(), nullptr); });
        if (started.error) {
            ADD_FAILURE() << started.message;
            return;
        }
        id = started.integer;
        EXPECT_EQ(::WaitForSingleObject(ready_, 20000), WAIT_OBJECT_0) << "the child did not install its handler";
    }
    ~ConsoleChild() {
        if (id != 0) {
            Take(Dll().killChildProcess(id));
            Take(Dll().deleteChildProcess(id));
        }
        ::CloseHandle(ready_);
    }
    ConsoleChild(const ConsoleChild&) = delete;
    ConsoleChild& operator=(const ConsoleChild&) = delete;

    std::int32_t id = 0;

private:
    HANDLE ready_ = nullptr;
};

struct Stopped {
    Korvanel::Daemon::Windows::Bridge::Testing::Outcome outcome;
    std::chrono::milliseconds took;
};

Stopped Stop(std::int32_t id, std::int32_t timeout) {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = Take(Dll().stopChildProcessGracefully(id, timeout));
    return {outcome, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

bool Announced(std::int32_t id) {
    return WaitUntil([id] { return Take(Dll().childProcessHasExited(id)).json == "true"; }, 10s);
}

TEST(GracefulStop, AChildThatHandlesTheEventEndsWithItsOwnCode) {
    ConsoleChild child("console-stop 42");
    ASSERT_NE(child.id, 0);
    const auto stopped = Stop(child.id, 30000);
    ASSERT_FALSE(stopped.outcome.error) << stopped.outcome.message;
    EXPECT_EQ(stopped.outcome.text, "exited");
    EXPECT_LT(stopped.took, 15s) << "it ended when asked, not at the timeout";
    EXPECT_EQ(Take(Dll().getChildProcessExitCode(child.id)).integer, 42);
    EXPECT_TRUE(Announced(child.id));
    // As a kill: an ended child is refused.
    const auto again = Take(Dll().stopChildProcessGracefully(child.id, 1000));
    EXPECT_TRUE(again.error);
    EXPECT_EQ(again.message, "The child process has exited");
}

TEST(GracefulStop, AChildThatDoesNotEndIsKilledAfterTheTimeout) {
    // One that takes the event and goes on, and a windowed one without console or window, to
    // which there is nothing to send.
    ConsoleChild ignoring("console-ignore");
    ASSERT_NE(ignoring.id, 0);
    const auto windowed = TakeStart(
        [&] { return Dll().spawnChildProcess(Narrow(HelperProcess::Path()).c_str(), "sleep 60000", nullptr); });
    ASSERT_FALSE(windowed.error) << windowed.message;
    for (const std::int32_t id : {ignoring.id, windowed.integer}) {
        SCOPED_TRACE(id);
        const auto stopped = Stop(id, 700);
        ASSERT_FALSE(stopped.outcome.error) << stopped.outcome.message;
        EXPECT_EQ(stopped.outcome.text, "killed");
        EXPECT_GE(stopped.took, 700ms);
        EXPECT_TRUE(Announced(id));
        EXPECT_EQ(Take(Dll().getChildProcessExitCode(id)).integer, 1);
    }
    // 0: asked, and killed at once.
    ConsoleChild atOnce("console-ignore");
    const auto stopped = Stop(atOnce.id, 0);
    EXPECT_EQ(stopped.outcome.text, "killed") << stopped.outcome.message;
    Take(Dll().deleteChildProcess(windowed.integer));
}

// The close message: a child that ignores Ctrl+C and ends when its window is closed. Wine makes
// no window without a display, and the child then says so.
TEST(GracefulStop, AChildWhoseWindowIsClosedEndsWithItsOwnCode) {
    const std::string name = "kdwb-stop-window-" + std::to_string(::GetCurrentProcessId());
    const HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    const auto started = TakeStart(
        [&] { return Dll().spawnChildProcess(ConsoleHelper().c_str(), ("window 33 " + name).c_str(), nullptr); });
    ASSERT_FALSE(started.error) << started.message;
    const bool shown = WaitUntil(
        [&] {
            return ::WaitForSingleObject(ready, 0) == WAIT_OBJECT_0 ||
                   Take(Dll().childProcessHasExited(started.integer)).json == "true";
        },
        20s);
    ::CloseHandle(ready);
    ASSERT_TRUE(shown);
    if (Take(Dll().childProcessHasExited(started.integer)).json == "true") {
        EXPECT_EQ(Take(Dll().getChildProcessExitCode(started.integer)).integer, 96);
        Take(Dll().deleteChildProcess(started.integer));
        GTEST_SKIP() << "no window can be made here (no display)";
    }
    const auto stopped = Stop(started.integer, 30000);
    EXPECT_EQ(stopped.outcome.text, "exited") << stopped.outcome.message;
    EXPECT_EQ(Take(Dll().getChildProcessExitCode(started.integer)).integer, 33);
    Take(Dll().killChildProcess(started.integer));
    Take(Dll().deleteChildProcess(started.integer));
}

TEST(GracefulStop, BadInputIsAnErrorAndAsksNothing) {
    ConsoleChild child("console-stop 42");
    ASSERT_NE(child.id, 0);
    for (const std::int32_t timeout : {-1, INT32_MIN}) {
        const auto refused = Take(Dll().stopChildProcessGracefully(child.id, timeout));
        EXPECT_TRUE(refused.error);
        EXPECT_EQ(refused.message, "The timeout of the stop of child process " + std::to_string(child.id) +
                                       " is below 0: " + std::to_string(timeout));
    }
    EXPECT_EQ(Take(Dll().childProcessHasExited(child.id)).json, "false");
    const auto unknown = Take(Dll().stopChildProcessGracefully(4242424, 1000));
    EXPECT_TRUE(unknown.error);
    EXPECT_EQ(unknown.message, "No child process has the id 4242424");
}

// ---- The helper's entry, run as the stop runs it ----------------------------------------------

std::wstring LibraryPath() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(Dll().module, path, MAX_PATH);
    return std::wstring(path, length);
}

std::uint64_t CreationTimeOf(std::int32_t id) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    FILETIME creation{}, exit{}, kernel{}, user{};
    EXPECT_TRUE(process != nullptr && ::GetProcessTimes(process, &creation, &exit, &kernel, &user));
    ::CloseHandle(process);
    return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

// The system's rundll32.exe running the entry with `arguments`; its exit code.
DWORD RunEntry(const std::wstring& arguments) {
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring rundll32 = std::wstring(system, length) + L"\\rundll32.exe";
    std::wstring commandLine = L"\"" + rundll32 + L"\" \"" + LibraryPath() + L"\",childProcessStopHelper " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(rundll32.c_str(), commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                          nullptr, &startup, &started)) {
        ADD_FAILURE() << "rundll32 did not start: " << ::GetLastError();
        return 0;
    }
    ::CloseHandle(started.hThread);
    DWORD code = 0;
    EXPECT_EQ(::WaitForSingleObject(started.hProcess, 20000), WAIT_OBJECT_0);
    ::GetExitCodeProcess(started.hProcess, &code);
    ::CloseHandle(started.hProcess);
    return code;
}

std::wstring EntryArguments(std::int32_t id, std::uint64_t created, DWORD event, DWORD host) {
    return std::to_wstring(id) + L" " + std::to_wstring(created) + L" " + std::to_wstring(event) + L" " +
           std::to_wstring(host);
}

TEST(StopHelperEntry, SendsOnlyToTheChildItWasNamedAndSaysWhatItDid) {
    ConsoleChild child("console-stop 42");
    ASSERT_NE(child.id, 0);
    const std::uint64_t created = CreationTimeOf(child.id);
    const DWORD host = ::GetCurrentProcessId();
    const auto running = [&] { return Take(Dll().childProcessHasExited(child.id)).json == "false"; };

    struct {
        const char* name;
        std::wstring arguments;
        DWORD exitCode;
    } const refusals[] = {
        {"no arguments", L"", HelperExitCode(HelperStep::Arguments, ERROR_INVALID_PARAMETER)},
        {"an event that is none", EntryArguments(child.id, created, 2, host),
         HelperExitCode(HelperStep::Arguments, ERROR_INVALID_PARAMETER)},
        {"an event past the last", EntryArguments(child.id, created, 12, host),
         HelperExitCode(HelperStep::Arguments, ERROR_INVALID_PARAMETER)},
        {"an id past 32 bits", L"4294967300 1 0 1", HelperExitCode(HelperStep::Arguments, ERROR_INVALID_PARAMETER)},
        {"text after the arguments", EntryArguments(child.id, created, 0, host) + L" x",
         HelperExitCode(HelperStep::Arguments, ERROR_INVALID_PARAMETER)},
        // The id of the child with another creation time: another process that took its id.
        {"another creation time", EntryArguments(child.id, created + 1, 0, host),
         HelperExitCode(HelperStep::NotTheChild, 0)},
    };
    for (const auto& refusal : refusals) {
        EXPECT_EQ(RunEntry(refusal.arguments), refusal.exitCode) << refusal.name;
        EXPECT_TRUE(running()) << refusal.name;
    }

    // Ctrl+Break to the child's group: Wine refuses it (the child leads no group of its own here,
    // and Wine delivers Ctrl+Break to none), Windows sends it.
    const DWORD toGroup = RunEntry(EntryArguments(child.id, created, CTRL_BREAK_EVENT, host));
    if (UnderWine()) {
        EXPECT_EQ(toGroup, HelperExitCode(HelperStep::Signal, ERROR_INVALID_HANDLE));
    } else {
        EXPECT_EQ(toGroup, HelperExitCode(HelperStep::Asked, 0));
    }

    EXPECT_EQ(RunEntry(EntryArguments(child.id, created, CTRL_C_EVENT, host)), HelperExitCode(HelperStep::Asked, 0));
    EXPECT_TRUE(Announced(child.id));
    EXPECT_EQ(Take(Dll().getChildProcessExitCode(child.id)).integer, 42);
    EXPECT_EQ(RunEntry(EntryArguments(child.id, created, CTRL_C_EVENT, host)), HelperExitCode(HelperStep::Ended, 0));
}

TEST(StopHelperEntry, ANonConsoleChildHasOnlyItsWindowsAsked) {
    const auto windowed = TakeStart(
        [&] { return Dll().spawnChildProcess(Narrow(HelperProcess::Path()).c_str(), "sleep 60000", nullptr); });
    ASSERT_FALSE(windowed.error) << windowed.message;
    EXPECT_EQ(RunEntry(EntryArguments(windowed.integer, CreationTimeOf(windowed.integer), 0, ::GetCurrentProcessId())),
              HelperExitCode(HelperStep::NoConsole, 0));
    Take(Dll().killChildProcess(windowed.integer));
    Take(Dll().deleteChildProcess(windowed.integer));
}

TEST(StopHelperEntry, OutsideRundll32ItDoesNothing) {
    // A host calling it by mistake keeps its life and its console state.
    const bool hadConsole = ::GetConsoleWindow() != nullptr;
    Dll().childProcessStopHelperW(nullptr, nullptr, nullptr, 0);
    std::wstring arguments = L"1 1 0 1";
    Dll().childProcessStopHelperW(nullptr, nullptr, arguments.data(), 0);
    EXPECT_EQ(::GetConsoleWindow() != nullptr, hadConsole);
}

}  // namespace
