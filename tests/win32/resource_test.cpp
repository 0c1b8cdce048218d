#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <thread>
#include <vector>

#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "process/dll_interface.h"
#include "process/platform/process_service.h"
#include "result/results.h"
#include "outcome.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::DLLInterface;
using Bridge::Result::Results;

using Bridge::Testing::Outcome;
using Bridge::Testing::Take;

std::u16string HelperPath() {
    wchar_t path[MAX_PATH];
    std::wstring self(path, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
    self = self.substr(0, self.find_last_of(L'\\')) + L"\\kdwb_helper.exe";
    return std::u16string(self.begin(), self.end());
}

// A helper started through the library; killed and forgotten at the end.
struct Helper {
    std::int32_t id;
    explicit Helper(const char16_t* arguments) {
        auto result = Results::Get(Bridge::Process::ChildProcess::DLLInterface::SpawnChildProcess(HelperPath(), arguments, std::nullopt));
        id = result->GetValueAsInteger().value_or(0);
        result->Delete();
    }
    ~Helper() {
        Results::Remove(Bridge::Process::ChildProcess::DLLInterface::KillChildProcess(id));
        Results::Remove(Bridge::Process::ChildProcess::DLLInterface::DeleteChildProcess(id));
    }
};

TEST(ResourceUsage, AnIdleProcessIsNearZeroAndABusyThreadNearOneProcessorsShare) {
    Helper idle(u"sleep 30000");
    const auto quiet = Take(DLLInterface::GetProcessResourceUsageCpuPercentage(idle.id));
    ASSERT_FALSE(quiet.error) << quiet.message;
    EXPECT_LT(quiet.number, 5.0);

    // Wine reads other processes' processor times as 0, so the busy process is this one.
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        volatile unsigned long long work = 0;
        while (!stop) work = work + 1;
    });
    const auto busy = Take(DLLInterface::GetProcessResourceUsageCpuPercentage(static_cast<std::int32_t>(::GetCurrentProcessId())));
    stop = true;
    spinner.join();
    ASSERT_FALSE(busy.error) << busy.message;
    const double oneProcessor = 100.0 / Bridge::Process::Platform::ProcessServiceSeam::Current().LogicalProcessorCount();
    EXPECT_GT(busy.number, 0.25 * oneProcessor) << "one of " << oneProcessor;
    EXPECT_LT(busy.number, 1.5 * oneProcessor + 5.0);
}

TEST(ResourceUsage, EndedAndMissingProcessesFail) {
    Helper brief(u"sleep 150");
    const auto ended = Take(DLLInterface::GetProcessResourceUsageCpuPercentage(brief.id));
    EXPECT_TRUE(ended.error);
    EXPECT_EQ(ended.message, "No running process has the id " + std::to_string(brief.id));
    for (auto handle : {DLLInterface::GetProcessResourceUsageCpuPercentage(INT32_MAX),
                        DLLInterface::GetProcessResourceUsageRamMb(INT32_MAX)}) {
        const auto missing = Take(handle);
        EXPECT_TRUE(missing.error);
        EXPECT_EQ(missing.message, "No running process has the id 2147483647");
    }
}

TEST(ResourceUsage, PrivateMemoryIsReadForThisVeryProcess) {
    // Wine reports the private working set as 0; the call itself must succeed.
    const auto own = Take(DLLInterface::GetProcessResourceUsageRamMb(static_cast<std::int32_t>(::GetCurrentProcessId())));
    ASSERT_FALSE(own.error) << own.message;
    EXPECT_GE(own.number, 0.0);
    EXPECT_EQ(own.number, static_cast<double>(static_cast<long long>(own.number)));
}

std::vector<DWORD> ThreadsOf(DWORD process) {
    std::vector<DWORD> threads;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) threads.push_back(entry.th32ThreadID);
    }
    ::CloseHandle(snapshot);
    return threads;
}

TEST(Affinity, EveryThreadGetsTheMaskAndTheProcessKeepsItsOwn) {
    Helper helper(u"sleep 30000");
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(helper.id));
    ASSERT_NE(process, nullptr);
    DWORD_PTR processBefore = 0, system = 0, processAfter = 0;
    ::GetProcessAffinityMask(process, &processBefore, &system);
    // The first processor that the process may run on: the machine may withhold processor 0.
    const DWORD_PTR first = processBefore & (~processBefore + 1);
    ASSERT_NE(first, 0u);
    const auto set = Take(DLLInterface::SetProcessProcessorAffinity(helper.id, static_cast<std::int64_t>(first)));
    ASSERT_FALSE(set.error) << set.message;
    ::GetProcessAffinityMask(process, &processAfter, &system);
    EXPECT_EQ(processAfter, processBefore);
    ::CloseHandle(process);
    const auto threads = ThreadsOf(static_cast<DWORD>(helper.id));
    ASSERT_FALSE(threads.empty());
    for (DWORD id : threads) {
        HANDLE thread = ::OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE, id);
        ASSERT_NE(thread, nullptr);
        // Setting a mask gives back the one it replaces.
        EXPECT_EQ(::SetThreadAffinityMask(thread, first), first) << "thread " << id;
        ::CloseHandle(thread);
    }
    const auto refused = Take(DLLInterface::SetProcessProcessorAffinity(helper.id, 0));
    EXPECT_TRUE(refused.error) << "a mask with no processor";
    EXPECT_FALSE(refused.message.empty());
    EXPECT_TRUE(Take(DLLInterface::SetProcessProcessorAffinity(INT32_MAX, static_cast<std::int64_t>(first))).error);
}

}  // namespace
