#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "helper_process.h"
#include "library.h"

namespace {

using namespace std::chrono_literals;

// Polls childProcessHasExited until the exit is announced.
bool Announced(std::int32_t id) {
    for (int i = 0; i < 500; ++i) {
        if (Take(Dll().childProcessHasExited(id)).json == "true") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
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
    const auto noPassword = Take(Dll().spawnChildProcessAsUser(helper.c_str(), "sleep 1000", nullptr, "someone", nullptr));
    EXPECT_TRUE(noPassword.error);
    EXPECT_EQ(noPassword.message, "The password of the account is missing");
    for (std::int32_t id : {0, -1, 4242424}) {
        EXPECT_TRUE(Take(Dll().childProcessHasExited(id)).error) << id;
        EXPECT_TRUE(Take(Dll().getChildProcessExitCode(id)).error) << id;
        EXPECT_TRUE(Take(Dll().getChildProcesses(id)).error) << id;
        EXPECT_TRUE(Take(Dll().childProcessSendInput(id, "x")).error) << id;
    }
}

}  // namespace
