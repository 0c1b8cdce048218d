#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <psapi.h>
#include <winternl.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "process/dll_interface.h"
#include "process/processes.h"
#include "process/platform/process_service.h"
#include "process/platform/win32/listed_threads.h"
#include "process/platform/win32/private_working_set.h"
#include "result/results.h"
#include "handle_census.h"
#include "helper_process.h"
#include "outcome.h"
#include "text.h"
#include "win32/wine.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::DLLInterface;
using Bridge::Result::Results;

using Bridge::Testing::Outcome;
using Bridge::Testing::Take;
using Bridge::Testing::ThreadsOf;

// A helper started through the library; killed and forgotten at the end.
struct Helper {
    std::int32_t id;
    explicit Helper(const char16_t* arguments)
        : id(Take(Bridge::Process::ChildProcess::DLLInterface::SpawnChildProcess(HelperPath(), arguments, std::nullopt))
                 .integer) {}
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
    const auto busy =
        Take(DLLInterface::GetProcessResourceUsageCpuPercentage(static_cast<std::int32_t>(::GetCurrentProcessId())));
    stop = true;
    spinner.join();
    ASSERT_FALSE(busy.error) << busy.message;
    const double oneProcessor =
        100.0 / Bridge::Process::Platform::ProcessServiceSeam::Current().LogicalProcessorCount();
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

// What the system fills, read with raw calls: the EX2 counters' cb and private working set, and
// the process information entry's private working set and working set.
struct RawMemoryFigures {
    DWORD counterSize = 0;
    ULONGLONG countersPrivate = 0, countersWorkingSet = 0;
    bool entryFound = false;
    ULONGLONG entryPrivate = 0, entryWorkingSet = 0;
};

RawMemoryFigures ReadRawMemoryFigures(DWORD id) {
    RawMemoryFigures figures;
    // PROCESS_MEMORY_COUNTERS_EX2: PrivateWorkingSetSize after the EX form's 80 bytes.
    struct {
        PROCESS_MEMORY_COUNTERS_EX ex;
        SIZE_T privateWorkingSetSize;
        ULONG64 sharedCommitUsage;
    } counters{};
    counters.ex.cb = sizeof counters;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        figures.counterSize = counters.ex.cb;
        figures.countersPrivate = counters.privateWorkingSetSize;
        figures.countersWorkingSet = counters.ex.WorkingSetSize;
    }
    ::CloseHandle(process);
    std::vector<ULONGLONG> buffer(1 << 17);
    ULONG needed = 0;
    if (NT_SUCCESS(::NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                              static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)), &needed))) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (std::size_t offset = 0;;) {
            const unsigned char* entry = bytes + offset;
            if (*reinterpret_cast<const ULONG_PTR*>(entry + 0x50) == id) {  // UniqueProcessId
                figures.entryFound = true;
                figures.entryPrivate = *reinterpret_cast<const ULONGLONG*>(entry + 8);     // WorkingSetPrivateSize
                figures.entryWorkingSet = *reinterpret_cast<const SIZE_T*>(entry + 0x90);  // WorkingSetSize
                break;
            }
            const ULONG next = *reinterpret_cast<const ULONG*>(entry);
            if (next == 0) break;
            offset += next;
        }
    }
    return figures;
}

TEST(ResourceUsage, PrivateMemoryComesFromTheFirstSourceThatFillsItNeverASilentZero) {
    namespace Sources = Bridge::Process::Platform::Win32;
    const DWORD self = ::GetCurrentProcessId();
    const auto raw = ReadRawMemoryFigures(self);
    const bool wine = Bridge::Win32::RunningUnderWine();

    // The process's own counters: Wine accepts the EX2 size but fills the basic form and says so
    // (72 bytes).
    const auto counters = Sources::MemoryCountersPrivateWorkingSet(::GetCurrentProcess());
    const bool countersHoldIt = raw.counterSize >= sizeof(PROCESS_MEMORY_COUNTERS_EX) + sizeof(SIZE_T);
    if (wine) {
        EXPECT_FALSE(countersHoldIt) << "Wine now fills " << raw.counterSize << " bytes";
        EXPECT_EQ(raw.countersPrivate, 0u);
    }
    if (countersHoldIt && raw.countersPrivate != 0) {
        ASSERT_TRUE(counters.has_value());
        EXPECT_GT(*counters, 0.0);
    } else {
        EXPECT_FALSE(counters.has_value()) << "a figure the system did not fill: " << *counters;
    }

    // The system's process information: Wine lists the process with its working set but leaves
    // the private figure 0.
    ASSERT_TRUE(raw.entryFound);
    EXPECT_GT(raw.entryWorkingSet, 0u);
    if (wine) {
        EXPECT_EQ(raw.entryPrivate, 0u) << "Wine now fills the private working set";
    }
    const auto system = Sources::SystemInformationPrivateWorkingSet(self);
    if (raw.entryPrivate != 0) {
        ASSERT_TRUE(system.has_value());
        EXPECT_GT(*system, 0.0);
    } else {
        EXPECT_FALSE(system.has_value()) << "a figure the system did not fill: " << *system;
    }
    EXPECT_FALSE(Sources::SystemInformationPrivateWorkingSet(0x7FFFFFF0).has_value()) << "no entry has that id";

    // The performance counters: Wine has no process counters, so their failure is the answer.
    std::optional<std::string> counterFailure;
    try {
        Sources::PerformanceCounterPrivateWorkingSet(self);
    } catch (const Bridge::Failure& failure) {
        counterFailure = Narrow(failure.Message());
    }
    if (wine) {
        EXPECT_TRUE(counterFailure.has_value()) << "Wine now has process counters";
    }

    const auto own = Take(DLLInterface::GetProcessResourceUsageRamMb(static_cast<std::int32_t>(self)));
    if (counters || system || !counterFailure) {
        ASSERT_FALSE(own.error) << own.message;
        EXPECT_GT(own.number, 0.0);
        EXPECT_EQ(own.number, static_cast<double>(static_cast<long long>(own.number)));
    } else {
        EXPECT_TRUE(own.error) << "0 MB given as a reading: " << own.number;
        EXPECT_EQ(own.message, *counterFailure);
    }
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

TEST(Threads, EveryOperationWorksThroughTheHandleOpenedAtListing) {
    Helper helper(u"sleep 30000");
    const auto process = Bridge::Process::Processes::Get(helper.id);
    auto threads = process.GetThreads().getAll();
    ASSERT_FALSE(threads.empty());
    for (auto& thread : threads) {
        SCOPED_TRACE(thread.GetId());
        EXPECT_FALSE(thread.HasEnded());
        EXPECT_EQ(thread.getPriority(), 0);
        thread.SetPriority(1);  // above normal
        EXPECT_EQ(thread.getPriority(), 1);
        EXPECT_NO_THROW(thread.SetIdealProcessor(0));
    }
    const auto found = process.GetThreads().get(threads.front().GetId());
    ASSERT_TRUE(found.has_value());
    Results::Remove(Bridge::Process::ChildProcess::DLLInterface::KillChildProcess(helper.id));
    Bridge::Process::ChildProcess::ChildProcesses::Get(helper.id)->WaitForExit();
    for (auto& thread : threads) EXPECT_TRUE(thread.HasEnded()) << thread.GetId();
}

// A thread of this process that anyone may query but nobody may open to change it: how a thread
// of another account looks from a process that may not change it.
class QueryOnlyThread {
public:
    QueryOnlyThread() {
        handle_ = ::CreateThread(nullptr, 0, &Wait, stop_, 0, &id_);
        alignas(DWORD) BYTE storage[64];
        auto* acl = reinterpret_cast<PACL>(storage);
        SID everyone{SID_REVISION, 1, SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}};
        if (handle_ == nullptr || !::InitializeAcl(acl, sizeof storage, ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, THREAD_QUERY_LIMITED_INFORMATION, &everyone) ||
            ::SetSecurityInfo(handle_, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr) !=
                ERROR_SUCCESS) {
            throw std::runtime_error("the query-only thread could not be made");
        }
    }
    ~QueryOnlyThread() {
        ::SetEvent(stop_);
        ::WaitForSingleObject(handle_, INFINITE);
        ::CloseHandle(handle_);
        ::CloseHandle(stop_);
    }
    DWORD Id() const { return id_; }

private:
    static DWORD WINAPI Wait(void* stop) { return ::WaitForSingleObject(stop, INFINITE); }
    HANDLE stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE handle_ = nullptr;
    DWORD id_ = 0;
};

TEST(Threads, AListedIdNowHeldByAThreadOfAnotherProcessIsLeftOutEvenWhenItRefusesTheRights) {
    namespace Sources = Bridge::Process::Platform::Win32;
    QueryOnlyThread refusing;
    {
        HANDLE probe =
            ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION | THREAD_SET_LIMITED_INFORMATION, FALSE, refusing.Id());
        ASSERT_EQ(probe, nullptr) << "the thread's access list is not applied";
        ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    Helper helper(u"sleep 30000");
    const auto target = static_cast<DWORD>(helper.id);
    auto listed = ThreadsOf(target);
    ASSERT_FALSE(listed.empty());
    // A snapshot out of date by the time of the opening: a thread of the helper has ended and its
    // id has passed to a thread of another process that refuses the rights.
    listed.push_back(refusing.Id());
    const auto threads = Sources::OpenListedThreads(target, listed);
    EXPECT_EQ(threads.size(), listed.size() - 1);
    for (const auto& thread : threads) {
        EXPECT_NE(static_cast<DWORD>(thread->Id()), refusing.Id())
            << "a thread of another process is listed as the helper's";
        EXPECT_NO_THROW(thread->SetPriority(0)) << thread->Id();
    }
    // Listed for its own process, the same refusal stands and is raised by its operations.
    const auto own = Sources::OpenListedThreads(::GetCurrentProcessId(), {refusing.Id()});
    ASSERT_EQ(own.size(), 1u);
    try {
        own.front()->SetAffinity(1);
        ADD_FAILURE() << "the refused thread took a mask";
    } catch (const Bridge::Failure& failure) {
        EXPECT_EQ(failure.GetKind(), Bridge::Failure::Kind::AccessDenied);
    }
}

std::uint64_t FileTimeNow() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The threads of `process` that were created before `before` and still run, each with the mask
// it carried (it carries `expected` afterwards); `before` leaves a margin for the clock that
// stamps a thread's creation.
std::vector<std::pair<DWORD, DWORD_PTR>> MasksOfOlderLiveThreads(DWORD process, std::uint64_t before,
                                                                 DWORD_PTR expected) {
    std::vector<std::pair<DWORD, DWORD_PTR>> masks;
    for (DWORD id : ThreadsOf(process)) {
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION | THREAD_SET_INFORMATION, FALSE, id);
        if (thread == nullptr) continue;  // ended meanwhile
        FILETIME creation{}, exit{}, kernel{}, user{};
        DWORD code = 0;
        if (::GetThreadTimes(thread, &creation, &exit, &kernel, &user) && ::GetExitCodeThread(thread, &code) &&
            code == STILL_ACTIVE) {
            const auto created = (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
            if (created + 50000 < before) {
                // Setting a mask gives back the one it replaces: the expected one changes nothing.
                const DWORD_PTR carried = ::SetThreadAffinityMask(thread, expected);
                if (carried != 0 && ::GetExitCodeThread(thread, &code) && code == STILL_ACTIVE)
                    masks.emplace_back(id, carried);
            }
        }
        ::CloseHandle(thread);
    }
    return masks;
}

DWORD_PTR ProcessMask(DWORD process) {
    HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
    DWORD_PTR mask = 0, system = 0;
    ::GetProcessAffinityMask(handle, &mask, &system);
    ::CloseHandle(handle);
    return mask;
}

TEST(Affinity, ThreadsComingAndGoingCauseNoFailureAndEveryLiveThreadCarriesTheMask) {
    // A thread of 10 ms every 20 ms (1000 calls), and threads started back to back by two threads.
    const struct {
        const char16_t* churn;
        int calls;
    } cases[] = {{u"churn 1 10 120000", 1000}, {u"churn 2 0 120000", 200}};
    for (const auto& [churn, calls] : cases) {
        SCOPED_TRACE(Narrow(churn));
        Helper helper(churn);
        const DWORD id = static_cast<DWORD>(helper.id);
        const DWORD_PTR processBefore = ProcessMask(id);
        // Another mask than the one new threads get, so that a missed thread shows.
        const DWORD_PTR first = processBefore & (~processBefore + 1);
        ASSERT_NE(first, 0u);
        int failures = 0, checkedThreads = 0;
        std::string firstFailure;
        for (int i = 0; i < calls; ++i) {
            const auto before = FileTimeNow();
            const auto set =
                Take(DLLInterface::SetProcessProcessorAffinity(helper.id, static_cast<std::int64_t>(first)));
            if (set.error) {
                if (failures++ == 0) firstFailure = set.message;
                continue;
            }
            if (i % 4 != 0) continue;  // reading every thread's mask costs as much as the call
            for (const auto& [thread, mask] : MasksOfOlderLiveThreads(id, before, first)) {
                ++checkedThreads;
                ASSERT_EQ(mask, first) << "call " << i << ": thread " << thread << " kept its mask";
            }
        }
        EXPECT_EQ(failures, 0) << "of " << calls << " calls; the first: " << firstFailure;
        EXPECT_GE(checkedThreads, calls / 4) << "every check finds at least the main thread";
        EXPECT_EQ(ProcessMask(id), processBefore) << "the process's own mask changed";
    }
}

TEST(Affinity, AProcessThatEndsDuringTheCallsGivesTheNotRunningFailureOnly) {
    for (int round = 0; round < 3; ++round) {
        Helper helper(u"churn 4 2 300");  // busy with threads, then ends with all of them
        const std::string notRunning = "No running process has the id " + std::to_string(helper.id);
        // A processor the helper may run on: processor 0 need not be one (a restricted CPU set).
        const DWORD_PTR allowed = ProcessMask(static_cast<DWORD>(helper.id));
        const auto mask = static_cast<std::int64_t>(allowed & (~allowed + 1));
        ASSERT_NE(mask, 0);
        int successes = 0, notRunningFailures = 0;
        std::string otherFailure;
        for (int i = 0; i < 5000 && notRunningFailures < 20; ++i) {
            const auto set = Take(DLLInterface::SetProcessProcessorAffinity(helper.id, mask));
            if (!set.error) {
                ++successes;
            } else if (set.message == notRunning) {
                ++notRunningFailures;
            } else if (otherFailure.empty()) {
                otherFailure = set.message;
            }
        }
        EXPECT_EQ(otherFailure, "") << "round " << round;
        EXPECT_GT(successes, 0) << "round " << round;
        EXPECT_EQ(notRunningFailures, 20) << "round " << round;
    }
}

}  // namespace
