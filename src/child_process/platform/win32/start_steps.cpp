#include "child_process/platform/win32/start_steps.h"

#include "child_process/platform/win32/account_start.h"
#include "cxx_runtime/lock.h"
#include "win32/scoped_handle.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

using Bridge::Win32::ScopedHandle;

// The job that ends the host's children with the host. The library holds its one handle from the
// first start that asks for it until the host process ends, also past an unload of the library:
// the system closes it when the process ends, however it ends, and kill-on-close then ends every
// process in it, with the jobs nested in it. It is never closed before, so deleting a record or
// unloading the library ends no child, and as the one job of its kind it cannot pile up.
HANDLE hostJob = nullptr;
constinit CxxRuntime::Lock hostJobGuard;

HANDLE HostJob(StartSteps& steps) {
    CxxRuntime::Locked lock(hostJobGuard);
    if (hostJob != nullptr) return hostJob;
    ::SetLastError(ERROR_SUCCESS);
    ScopedHandle job(steps.CreateJob());
    if (!job) ThrowStepFailure(u"The job that ends the children with the host could not be made");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetLastError(ERROR_SUCCESS);
    if (!steps.SetJobInformation(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        ThrowStepFailure(u"The job that ends the children with the host could not be set up");
    }
    hostJob = job.Release();
    return hostJob;
}

// A job of the child's own with the asked limits. Its handle is let go once the child is in it:
// a job lives, limits and all, as long as a process is in it, and goes with the last one.
ScopedHandle LimitedJob(StartSteps& steps, const ChildProcess::StartOptions& options) {
    ::SetLastError(ERROR_SUCCESS);
    ScopedHandle job(steps.CreateJob());
    if (!job) ThrowStepFailure(u"The job of the child process could not be made");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (options.memoryLimitMb) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
        limits.JobMemoryLimit = static_cast<SIZE_T>(*options.memoryLimitMb) * 1024 * 1024;
    }
    if (options.maxProcesses) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
        limits.BasicLimitInformation.ActiveProcessLimit = *options.maxProcesses;
    }
    if (limits.BasicLimitInformation.LimitFlags != 0) {
        ::SetLastError(ERROR_SUCCESS);
        if (!steps.SetJobInformation(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            ThrowStepFailure(u"The limits of the child process's job could not be set");
        }
    }
    if (options.cpuRatePercent) {
        // A hard cap, in hundredths of a percent of all the machine's processors.
        JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
        rate.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
        rate.CpuRate = *options.cpuRatePercent * 100;
        ::SetLastError(ERROR_SUCCESS);
        if (!steps.SetJobInformation(job.Get(), JobObjectCpuRateControlInformation, &rate, sizeof rate)) {
            ThrowStepFailure(u"The processor rate of the child process's job could not be set");
        }
    }
    return job;
}

void Assign(StartSteps& steps, HANDLE job, HANDLE process) {
    ::SetLastError(ERROR_SUCCESS);
    if (!steps.AssignToJob(job, process)) ThrowStepFailure(u"The child process could not be assigned to its job");
}

class SystemStartSteps final : public StartSteps {
public:
    HANDLE CreateJob() override { return ::CreateJobObjectW(nullptr, nullptr); }
    bool SetJobInformation(HANDLE job, JOBOBJECTINFOCLASS kind, void* information, DWORD size) override {
        return ::SetInformationJobObject(job, kind, information, size) != FALSE;
    }
    bool AssignToJob(HANDLE job, HANDLE process) override { return ::AssignProcessToJobObject(job, process) != FALSE; }
    bool SetPriority(HANDLE process, DWORD priorityClass) override {
        return ::SetPriorityClass(process, priorityClass) != FALSE;
    }
    bool Resume(HANDLE thread) override { return ::ResumeThread(thread) != static_cast<DWORD>(-1); }
};

}  // namespace

void PrepareAndResume(StartSteps& steps, NewChild& child, const ChildProcess::StartOptions& options) {
    const HANDLE process = child.process.Get();
    // The host-wide job first: a job of the child's own, assigned after it, nests inside it, so
    // that the host's end reaches the limited job's processes too.
    if (options.killOnHostExit) Assign(steps, HostJob(steps), process);
    if (options.LimitsJob()) Assign(steps, LimitedJob(steps, options).Get(), process);
    if (options.priority) {
        ::SetLastError(ERROR_SUCCESS);
        if (!steps.SetPriority(process, static_cast<DWORD>(*options.priority))) {
            ThrowStepFailure(u"The priority class of the child process could not be set");
        }
    }
    ::SetLastError(ERROR_SUCCESS);
    if (!steps.Resume(child.thread.Get())) ThrowStepFailure(u"The child process could not be resumed");
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::StartSteps& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::StartSteps>::Platform() {
    static Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::SystemStartSteps steps;
    return steps;
}
