#include <gtest/gtest.h>

#include <aclapi.h>

#include <string>

#include "helper_process.h"
#include "library.h"

namespace {

// The code of no error, of a handle that names no result, and of no result at all.
TEST(ErrorCodes, NoErrorNoResultAndNoMemoryHaveTheirCodes) {
    const auto& dll = Dll();
    const auto handle = dll.isRunningWithElevatedPermissions();
    EXPECT_EQ(dll.getResultErrorCode(handle), 0);
    dll.deleteResult(handle);
    EXPECT_EQ(dll.getResultErrorCode(handle), 0) << "a deleted handle";
    EXPECT_EQ(dll.getResultErrorCode(std::uint64_t{1} << 40), 0) << "a handle never handed out";
    EXPECT_EQ(dll.getResultErrorCode(KDWB_NO_RESULT), ERROR_NOT_ENOUGH_MEMORY);
    // A refusal by the library's own rule.
    const auto refused = Take(dll.setTextCodePage(437));
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(refused.code, ERROR_INVALID_PARAMETER);
}

// A system failure gives the system's code, whose text is the message, whatever its language.
TEST(ErrorCodes, ASystemFailureGivesTheSystemsCode) {
    const auto& dll = Dll();
    const std::string missing = Narrow(HelperProcess::Directory()) + "\\no-such-program-kdwb.exe";
    const auto outcome = Take(dll.spawnChildProcess(missing.c_str(), nullptr, nullptr));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.code, ERROR_FILE_NOT_FOUND) << outcome.message;
    // "Cannot start PROGRAM: REASON", the reason being the system's text for the code.
    EXPECT_EQ(outcome.message, "Cannot start " + missing + ": " + SystemText(ERROR_FILE_NOT_FOUND));
}

// A process id that no process has reads as the system reads it (OpenProcess answers
// ERROR_INVALID_PARAMETER), through every export that takes any process by id.
TEST(ErrorCodes, AProcessIdThatNamesNoProcessIsAnInvalidParameter) {
    const auto& dll = Dll();
    constexpr std::int32_t id = 0x40000000;  // no process has it: ids are far smaller multiples of 4
    for (std::uint64_t handle : {dll.getProcess(id), dll.killProcess(id), dll.getProcessPriority(id),
                                 dll.setProcessPriority(id, 32), dll.getProcessResourceUsageCpuPercentage(id)}) {
        const auto outcome = Take(handle);
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "No running process has the id 1073741824");
        EXPECT_EQ(outcome.code, ERROR_INVALID_PARAMETER);
    }
    // No child of the library has it either.
    const auto child = Take(dll.getChildProcessExitCode(id));
    EXPECT_EQ(child.message, "No child process has the id 1073741824");
    EXPECT_EQ(child.code, ERROR_INVALID_PARAMETER);
}

// A process whose access list lets anyone query it and nobody change it: its priority may not be
// set, and the refusal is the system's ERROR_ACCESS_DENIED with the system's text.
TEST(ErrorCodes, AnAccessRefusalIsAccessDenied) {
    HelperProcess helper(L"sleep 30000");
    alignas(DWORD) BYTE storage[64];
    auto* acl = reinterpret_cast<PACL>(storage);
    SID everyone{SID_REVISION, 1, SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}};
    ASSERT_TRUE(::InitializeAcl(acl, sizeof storage, ACL_REVISION));
    ASSERT_TRUE(::AddAccessAllowedAce(acl, ACL_REVISION, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, &everyone));
    ASSERT_EQ(
        ::SetSecurityInfo(helper.Handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
        static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE probe = ::OpenProcess(PROCESS_SET_INFORMATION, FALSE, helper.Id());
    if (probe != nullptr) ::CloseHandle(probe);
    ASSERT_EQ(probe, nullptr) << "the process's access list is not applied";
    const auto outcome = Take(Dll().setProcessPriority(static_cast<std::int32_t>(helper.Id()), 128));
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(outcome.code, ERROR_ACCESS_DENIED);
    EXPECT_EQ(outcome.message, SystemText(ERROR_ACCESS_DENIED));
}

}  // namespace
