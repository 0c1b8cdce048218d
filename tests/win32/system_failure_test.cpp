#include <gtest/gtest.h>

#include "text.h"
#include "win32/system_failure.h"

namespace {

namespace Win32 = Korvanel::Daemon::Windows::Bridge::Win32;

TEST(SystemFailure, CarriesTheSystemMessageWithoutBreakOrFullStop) {
    for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND}) {
        const auto failure = Win32::SystemFailure(code);
        const std::string message = Narrow(failure.Message());
        ASSERT_FALSE(message.empty()) << code;
        EXPECT_NE(message.back(), '.') << message;
        EXPECT_EQ(message.find('\r'), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(failure.SystemCode(), code);
    }
    // Wine says "Access denied." where Windows says "Access is denied.".
    const std::string denied = Narrow(Win32::SystemMessage(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(denied == "Access denied" || denied == "Access is denied") << denied;
}

TEST(SystemFailure, ThrowLastErrorThrowsTheThreadsLastError) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    try {
        Win32::ThrowLastError();
        FAIL() << "nothing thrown";
    } catch (const Korvanel::Daemon::Windows::Bridge::Failure& failure) {
        EXPECT_EQ(failure.SystemCode(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    }
}

}  // namespace
