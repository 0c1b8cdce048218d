#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "helper_process.h"
#include "library.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Korvanel::Daemon::Windows::Bridge::Testing::WaitUntil;

// Polls childProcessHasExited until the exit is announced.
bool Announced(std::int32_t id) {
    return WaitUntil([id] { return Take(Dll().childProcessHasExited(id)).json == "true"; }, 5s);
}

TEST(ChildProcessExports, AChildStartsRunsAndEndsWithItsCode) {
    const std::string helper = Narrow(HelperProcess::Path());
    const auto started = Take(Dll().spawnChildProcess(helper.c_str(), "echo-input 1", nullptr));
    ASSERT_FALSE(started.error) << started.message;
    ASSERT_GT(started.integer, 0);
    EXPECT_EQ(Take(Dll().childProcessHasExited(started.integer)).json, "false");
    EXPECT_TRUE(Take(Dll().getChildProcessExitCode(started.integer)).error);
    EXPECT_FALSE(Take(Dll().childProcessSendInput(started.integer, nullptr)).error);
    ASSERT_TRUE(Announced(started.integer));
    EXPECT_EQ(Take(Dll().getChildProcessExitCode(started.integer)).integer, 0);
    EXPECT_EQ(Take(Dll().getChildProcesses(started.integer)).json, "\"\"");

    const auto coded = Take(Dll().spawnChildProcess(helper.c_str(), "exit 3", ""));
    ASSERT_FALSE(coded.error) << coded.message;
    ASSERT_TRUE(Announced(coded.integer));
    EXPECT_EQ(Take(Dll().getChildProcessExitCode(coded.integer)).json, "3");
}

TEST(ChildProcessExports, BadStartsAndUnknownIdsAreErrors) {
    const std::string helper = Narrow(HelperProcess::Path());
    const auto missing = Take(Dll().spawnChildProcess("C:\\no\\such.exe", nullptr, nullptr));
    EXPECT_TRUE(missing.error);
    EXPECT_FALSE(missing.message.empty());
    EXPECT_TRUE(Take(Dll().spawnChildProcess(nullptr, nullptr, nullptr)).error);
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
