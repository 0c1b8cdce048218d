#include <gtest/gtest.h>

#include <windows.h>

#include <utility>
#include <vector>

#include "helper_process.h"
#include "child_process/platform/win32/new_child.h"
#include "win32/scoped_handle.h"
#include "win32/scoped_resource.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::NewChild;

// A resource kind of the test's own: positive numbers name one, 0 is none and -1 the other answer
// of a failed call, as INVALID_HANDLE_VALUE is for some handles. Each release is recorded and
// overwrites the last error, as a release that fails does.
struct Recorded {
    using Handle = int;
    static Handle Null() noexcept { return 0; }
    static bool IsValid(Handle value) noexcept { return value > 0; }
    static void Close(Handle value) noexcept {
        released.push_back(value);
        ::SetLastError(ERROR_INVALID_HANDLE);
    }
    static inline std::vector<int> released;
};
using Owner = Bridge::Win32::ScopedResource<Recorded>;

TEST(ScopedResource, ReleasesEachResourceOnceAndKeepsTheLastError) {
    Recorded::released.clear();
    {
        Owner first(1);
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        first.Reset(2);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        *first.Receive() = 3;  // releases 2 before the call writes
        Owner second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.Get(), 3);
        second = Owner(4);
        const int given = Owner(5).Release();
        EXPECT_EQ(given, 5);
        EXPECT_EQ(Recorded::released, (std::vector<int>{1, 2, 3}));
        ::SetLastError(ERROR_PATH_NOT_FOUND);
    }
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(Recorded::released, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ScopedResource, HoldsAFailedCallsAnswersAsNone) {
    Recorded::released.clear();
    {
        Owner refused(-1);
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.Get(), 0);
        refused.Reset(-1);
        Owner received;
        *received.Receive() = -1;
        EXPECT_FALSE(received);
    }
    EXPECT_TRUE(Recorded::released.empty());
}

// A helper child created as the launcher creates one, and owned as the launcher owns it until
// its start is complete.
TEST(NewChild, EndsTheChildUnlessItsProcessWasHandedOn) {
    for (const bool handedOn : {false, true}) {
        std::wstring commandLine = L"\"" + HelperProcess::Path() + L"\" sleep 30000";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION created{};
        ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                     nullptr, &startup, &created));
        Bridge::Win32::ScopedHandle watch;
        ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), created.hProcess, ::GetCurrentProcess(), watch.Receive(),
                                      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
        Bridge::Win32::ScopedHandle handedOnProcess;
        {
            NewChild child(created);
            EXPECT_EQ(child.id, created.dwProcessId);
            if (handedOn) handedOnProcess = child.HandOn();
        }
        if (handedOn) {
            EXPECT_EQ(::WaitForSingleObject(watch.Get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
            ::TerminateProcess(handedOnProcess.Get(), 1);
        }
        ASSERT_EQ(::WaitForSingleObject(watch.Get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0)) << handedOn;
        DWORD code = 0;
        ASSERT_TRUE(::GetExitCodeProcess(watch.Get(), &code));
        EXPECT_EQ(code, 1u);
    }
}

}  // namespace
