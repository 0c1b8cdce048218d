#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "helper_process.h"
#include "library.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Korvanel::Daemon::Windows::Bridge::Testing::Outcome;
using Korvanel::Daemon::Windows::Bridge::Testing::WaitUntil;

// Polls childProcessHasExited until the exit is announced.
bool Announced(std::int32_t id) {
    return WaitUntil([id] { return Take(Dll().childProcessHasExited(id)).json == "true"; }, 5s);
}

TEST(ChildProcessExports, AChildStartsRunsAndEndsWithItsCode) {
    const std::string helper = Narrow(HelperProcess::Path());
    const auto started = TakeStart([&] { return Dll().spawnChildProcess(helper.c_str(), "echo-input 1", nullptr); });
    ASSERT_FALSE(started.error) << started.message;
    ASSERT_GT(started.integer, 0);
    EXPECT_EQ(Take(Dll().childProcessHasExited(started.integer)).json, "false");
    EXPECT_TRUE(Take(Dll().getChildProcessExitCode(started.integer)).error);
    EXPECT_FALSE(Take(Dll().childProcessSendInput(started.integer, nullptr)).error);
    ASSERT_TRUE(Announced(started.integer));
    EXPECT_EQ(Take(Dll().getChildProcessExitCode(started.integer)).integer, 0);
    EXPECT_EQ(Take(Dll().getChildProcesses(started.integer)).json, "\"\"");

    const auto coded = TakeStart([&] { return Dll().spawnChildProcess(helper.c_str(), "exit 3", ""); });
    ASSERT_FALSE(coded.error) << coded.message;
    ASSERT_TRUE(Announced(coded.integer));
    EXPECT_EQ(Take(Dll().getChildProcessExitCode(coded.integer)).json, "3");
}

TEST(ChildProcessExports, BadStartsAndUnknownIdsAreErrors) {
    const std::string helper = Narrow(HelperProcess::Path());
    const auto missing = Take(Dll().spawnChildProcess("C:\\no\\such.exe", nullptr, nullptr));
    EXPECT_TRUE(missing.error);
    EXPECT_EQ(missing.message.rfind("Cannot start C:\\no\\such.exe: ", 0), 0u) << missing.message;
    const auto unnamed = Take(Dll().spawnChildProcess(nullptr, nullptr, nullptr));
    EXPECT_TRUE(unnamed.error);
    EXPECT_EQ(unnamed.message.rfind("Cannot start a program without a name: ", 0), 0u) << unnamed.message;
    const auto noPassword =
        Take(Dll().spawnChildProcessAsUser(helper.c_str(), "sleep 1000", nullptr, "someone", nullptr));
    EXPECT_TRUE(noPassword.error);
    EXPECT_EQ(noPassword.message, "The password of the account is missing");
    for (std::int32_t id : {0, -1, 4242424}) {
        EXPECT_TRUE(Take(Dll().childProcessHasExited(id)).error) << id;
        EXPECT_TRUE(Take(Dll().getChildProcessExitCode(id)).error) << id;
        EXPECT_TRUE(Take(Dll().getChildProcesses(id)).error) << id;
        EXPECT_TRUE(Take(Dll().childProcessSendInput(id, "x")).error) << id;
    }
}

TEST(ChildProcessExports, InputThatAChildDoesNotTakeReturnsWithinTheBoundAndHoldsNoOtherSender) {
    // The sleeping child reads none of its input; the other one echoes a line.
    const std::string helper = Narrow(HelperProcess::Path());
    const auto deaf = TakeStart([&] { return Dll().spawnChildProcess(helper.c_str(), "sleep 30000", nullptr); });
    const auto echo = TakeStart([&] { return Dll().spawnChildProcess(helper.c_str(), "echo-input 1", nullptr); });
    ASSERT_FALSE(deaf.error || echo.error);
    const std::string mebibyte(std::size_t{1} << 20, 'x');
    Outcome held;
    std::chrono::steady_clock::duration took{};
    std::thread sender([&] {
        const auto start = std::chrono::steady_clock::now();
        held = Take(Dll().childProcessSendInput(deaf.integer, mebibyte.c_str()));
        took = std::chrono::steady_clock::now() - start;
    });
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Take(Dll().childProcessSendInput(echo.integer, "hello")).error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a sender to another child was held";
    sender.join();
    std::printf("%s after %lld ms\n", held.message.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(held.error);
    EXPECT_EQ(held.message.rfind(
                  "The child process " + std::to_string(deaf.integer) + " did not take the line within 5000 ms: ", 0),
              0u);
    EXPECT_NE(held.message.find(" of the line's 1048578 bytes (with its line break) went in"), std::string::npos);
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    for (const auto id : {deaf.integer, echo.integer}) {
        Take(Dll().killChildProcess(id));
        Take(Dll().deleteChildProcess(id));
    }
}

// A start under an account that fails without a reason of the system's must not read as
// whatever an earlier call left in the thread's last error.
TEST(ChildProcessExports, AFailedStartUnderAnAccountNamesItsOwnReason) {
    const std::string helper = Narrow(HelperProcess::Path());
    const auto startAsSomeone = [&] {
        return Take(
            Dll().spawnChildProcessAsUser(helper.c_str(), "exit 0", nullptr, "kdwb-nobody-7c1", "no-such-password"));
    };
    const auto badDirectory = Take(Dll().spawnChildProcess(helper.c_str(), "exit 0", "C:\\no\\such\\dir"));
    ASSERT_TRUE(badDirectory.error);
    const auto afterBadDirectory = startAsSomeone();
    ::SetLastError(ERROR_ACCESS_DENIED);
    const auto afterHostsOwnError = startAsSomeone();
    ASSERT_TRUE(afterBadDirectory.error);
    ASSERT_TRUE(afterHostsOwnError.error);
    EXPECT_EQ(afterBadDirectory.message, afterHostsOwnError.message);
    EXPECT_NE(afterBadDirectory.message, badDirectory.message);
    // Wine's start under an account fails without setting any error.
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        EXPECT_EQ(afterBadDirectory.message,
                  "Cannot start " + helper +
                      ": The child process could not be started under the account kdwb-nobody-7c1, and the system "
                      "gave no reason");
    }
}

}  // namespace
