#pragma once

#include <windows.h>

#include "child_process/platform/win32/new_child.h"
#include "child_process/start_options.h"
#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// Seam: the platform calls that a start with options makes around the suspended child, each as
// the system makes it (a false or null return leaves its reason in the thread's last error). One
// real implementation; tests make one of them fail through a double.
class StartSteps {
public:
    virtual ~StartSteps() = default;
    // CreateJobObjectW, unnamed and not inheritable.
    virtual HANDLE CreateJob() = 0;
    virtual bool SetJobInformation(HANDLE job, JOBOBJECTINFOCLASS kind, void* information, DWORD size) = 0;
    virtual bool AssignToJob(HANDLE job, HANDLE process) = 0;
    virtual bool SetPriority(HANDLE process, DWORD priorityClass) = 0;
    // ResumeThread of the child's first thread.
    virtual bool Resume(HANDLE thread) = 0;
};

using StartStepsSeam = Bridge::Seam<StartSteps>;

// What the options ask of the suspended child, in this order: the host-wide job that ends it with
// the host, a job of its own with its limits, its priority; then it is resumed. A step that fails
// throws with the system's failure, and the child, still suspended, is ended with the start.
void PrepareAndResume(StartSteps& steps, NewChild& child, const ChildProcess::StartOptions& options);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::StartSteps& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::StartSteps>::Platform();
