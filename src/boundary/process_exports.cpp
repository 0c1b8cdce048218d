#include "boundary/boundary.h"
#include "process/dll_interface.h"

using Korvanel::Daemon::Windows::Bridge::Process::DLLInterface;

extern "C" {

uint64_t getAllProcesses(void) { return DLLInterface::GetAllProcesses(); }
uint64_t getProcess(int32_t id) { return DLLInterface::GetProcess(id); }
uint64_t processExists(int32_t id) { return DLLInterface::ProcessExists(id); }
uint64_t processHasExited(int32_t id) { return DLLInterface::ProcessHasExited(id); }
uint64_t killProcess(int32_t id) { return DLLInterface::KillProcess(id); }
uint64_t getProcessChildren(int32_t id) { return DLLInterface::GetProcessChildren(id); }
uint64_t getProcessPriority(int32_t id) { return DLLInterface::getProcessPriority(id); }
uint64_t setProcessPriority(int32_t id, int32_t priority) { return DLLInterface::SetProcessPriority(id, priority); }

uint64_t getProcessResourceUsageCpuPercentage(int32_t id) { return DLLInterface::GetProcessResourceUsageCpuPercentage(id); }
uint64_t getProcessResourceUsageRamMb(int32_t id) { return DLLInterface::GetProcessResourceUsageRamMb(id); }
uint64_t setProcessProcessorAffinity(int32_t id, int64_t mask) { return DLLInterface::SetProcessProcessorAffinity(id, mask); }

}  // extern "C"
