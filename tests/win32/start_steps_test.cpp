// The steps of a start with options, through the seam of their platform calls: each call is
// made for real and followed, and one named step can be made to fail.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "child_process/platform/win32/start_steps.h"
#include "helper_process.h"
#include "outcome.h"
#include "process/processes.h"
#include "steady_handles.h"
#include "test_doubles.h"
#include "text.h"
#include "wait_until.h"
#include "win32/system_failure.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::ChildProcess::ChildProcesses;
using Bridge::Process::ChildProcess::DLLInterface;
using Bridge::Process::Platform::Win32::StartSteps;
using Bridge::Process::Platform::Win32::StartStepsSeam;
using Bridge::Testing::SeamSwap;
using Bridge::Testing::Take;
using Bridge::Testing::WaitUntil;
using namespace std::chrono_literals;

class FollowedSteps final : public StartSteps {
public:
    std::string failing;  // the step that fails, with ERROR_ACCESS_DENIED
    std::vector<std::string> calls;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    DWORD priority = 0;

    HANDLE CreateJob() override { return Fails("CreateJob") ? nullptr : real_.CreateJob(); }
    bool SetJobInformation(HANDLE job, JOBOBJECTINFOCLASS kind, void* information, DWORD size) override {
        if (Fails("SetJobInformation")) return false;
        if (kind == JobObjectExtendedLimitInformation) {
            limits = *static_cast<const JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(information);
        } else if (kind == JobObjectCpuRateControlInformation) {
            rate = *static_cast<const JOBOBJECT_CPU_RATE_CONTROL_INFORMATION*>(information);
        }
        return real_.SetJobInformation(job, kind, information, size);
    }
    bool AssignToJob(HANDLE job, HANDLE process) override {
        return !Fails("AssignToJob") && real_.AssignToJob(job, process);
    }
    bool SetPriority(HANDLE process, DWORD priorityClass) override {
        priority = priorityClass;
        return !Fails("SetPriority") && real_.SetPriority(process, priorityClass);
    }
    bool Resume(HANDLE thread) override { return !Fails("Resume") && real_.Resume(thread); }

private:
    bool Fails(const std::string& step) {
        calls.push_back(step);
        if (step != failing) return false;
        ::SetLastError(ERROR_ACCESS_DENIED);
        return true;
    }
    StartSteps& real_ = StartStepsSeam::Platform();
};

std::string OwnChildren() {
    return Narrow(Bridge::Process::JoinProcessIds(
        Bridge::Process::Processes::Get(static_cast<std::int32_t>(::GetCurrentProcessId())).GetChildren()));
}

Bridge::Testing::Outcome Start(const char16_t* options) {
    return Take(DLLInterface::SpawnChildProcessWithOptions(HelperPath(), u"sleep 30000", std::nullopt, std::nullopt,
                                                           std::nullopt, options, nullptr, nullptr, nullptr));
}

void Finish(std::int32_t id) {
    Take(DLLInterface::KillChildProcess(id));
    Take(DLLInterface::DeleteChildProcess(id));
}

TEST(StartSteps, TheLimitsAndThePriorityAreAskedForInOrderWhileTheChildIsSuspended) {
    FollowedSteps steps;
    const SeamSwap<StartSteps> swap(steps);
    const auto started = Start(u"{\"memoryLimitMb\":64,\"maxProcesses\":8,\"priority\":16384}");
    ASSERT_FALSE(started.error) << started.message;
    EXPECT_EQ(steps.calls,
              (std::vector<std::string>{"CreateJob", "SetJobInformation", "AssignToJob", "SetPriority", "Resume"}));
    EXPECT_EQ(steps.limits.BasicLimitInformation.LimitFlags,
              static_cast<DWORD>(JOB_OBJECT_LIMIT_JOB_MEMORY | JOB_OBJECT_LIMIT_ACTIVE_PROCESS));
    EXPECT_EQ(steps.limits.JobMemoryLimit, SIZE_T{64} << 20);
    EXPECT_EQ(steps.limits.BasicLimitInformation.ActiveProcessLimit, 8u);
    EXPECT_EQ(steps.priority, static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
    Finish(started.integer);

    // The processor cap: a hard cap in hundredths of a percent. Wine refuses it (87), and the
    // start then fails with that; Windows takes it.
    steps.calls.clear();
    const auto capped = Start(u"{\"cpuRatePercent\":25,\"killOnHostExit\":true}");
    EXPECT_EQ(steps.rate.ControlFlags,
              static_cast<DWORD>(JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP));
    EXPECT_EQ(steps.rate.CpuRate, 2500u);
    // The host-wide job first (made once for the process), then the child's own, nested in it.
    ASSERT_GE(steps.calls.size(), 3u);
    EXPECT_EQ(steps.calls.front(),
              steps.calls.size() > 4 && steps.calls[1] == "SetJobInformation" ? "CreateJob" : "AssignToJob");
    if (capped.error) {
        EXPECT_TRUE(capped.message.ends_with(": " + Narrow(Bridge::Win32::SystemMessage(ERROR_INVALID_PARAMETER))))
            << capped.message;
    } else {
        Finish(capped.integer);
    }
}

TEST(StartSteps, AFailingStepEndsTheSuspendedChildAndLeavesNothingBehind) {
    const std::u16string options = u"{\"memoryLimitMb\":64,\"maxProcesses\":8,\"priority\":16384}";
    // Warm-up, not counted: what a first start makes once for the process, and the thread
    // library's record of this thread, which the first trace of the test framework makes.
    {
        SCOPED_TRACE("warm-up");
        Finish(Start(options.c_str()).integer);
    }
    const std::string childrenBefore = OwnChildren();
    const std::size_t recordsBefore = ChildProcesses::GetAll().size();
    const std::size_t handlesBefore = Bridge::Testing::SteadyHandleCount();
    const auto handleSetBefore = Bridge::Testing::CheckedHandles();
    for (const char* step : {"CreateJob", "SetJobInformation", "AssignToJob", "SetPriority", "Resume"}) {
        SCOPED_TRACE(step);
        FollowedSteps steps;
        steps.failing = step;
        const SeamSwap<StartSteps> swap(steps);
        const auto refused = Start(options.c_str());
        EXPECT_TRUE(refused.error);
        // "Cannot start PROGRAM: STEP: REASON", the reason being the system's.
        EXPECT_TRUE(refused.message.starts_with("Cannot start ")) << refused.message;
        EXPECT_TRUE(refused.message.ends_with(": " + Narrow(Bridge::Win32::SystemMessage(ERROR_ACCESS_DENIED))))
            << refused.message;
        EXPECT_EQ(steps.calls.back(), step) << "a step after the failed one was taken";
        EXPECT_TRUE(WaitUntil([&] { return OwnChildren() == childrenBefore; }, 5s)) << "the suspended child lives on";
        EXPECT_EQ(ChildProcesses::GetAll().size(), recordsBefore) << "a record was left behind";
    }
    WaitUntil([&] { return Bridge::Testing::SteadyHandleCount() <= handlesBefore; }, 5s);
    EXPECT_EQ(Bridge::Testing::HandlesLeftBeyondRefusedStarts(handlesBefore, handleSetBefore, 0), "")
        << "a handle or a job was left behind";
}

}  // namespace
