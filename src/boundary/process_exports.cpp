#include "boundary/boundary.h"
#include "process/dll_interface.h"

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Boundary::GuardResult;
using Bridge::Process::DLLInterface;

extern "C" {

uint64_t getAllProcesses(void) {
    return GuardResult([&] { return DLLInterface::GetAllProcesses(); });
}
uint64_t getProcess(int32_t id) {
    return GuardResult([&] { return DLLInterface::GetProcess(id); });
}
uint64_t processExists(int32_t id) {
    return GuardResult([&] { return DLLInterface::ProcessExists(id); });
}
uint64_t processHasExited(int32_t id) {
    return GuardResult([&] { return DLLInterface::ProcessHasExited(id); });
}
uint64_t killProcess(int32_t id) {
    return GuardResult([&] { return DLLInterface::KillProcess(id); });
}
uint64_t getProcessChildren(int32_t id) {
    return GuardResult([&] { return DLLInterface::GetProcessChildren(id); });
}
uint64_t getProcessPriority(int32_t id) {
    return GuardResult([&] { return DLLInterface::getProcessPriority(id); });
}
uint64_t setProcessPriority(int32_t id, int32_t priority) {
    return GuardResult([&] { return DLLInterface::SetProcessPriority(id, priority); });
}

uint64_t getProcessResourceUsageCpuPercentage(int32_t id) {
    return GuardResult([&] { return DLLInterface::GetProcessResourceUsageCpuPercentage(id); });
}
uint64_t getProcessResourceUsageRamMb(int32_t id) {
    return GuardResult([&] { return DLLInterface::GetProcessResourceUsageRamMb(id); });
}
uint64_t setProcessProcessorAffinity(int32_t id, int64_t mask) {
    return GuardResult([&] { return DLLInterface::SetProcessProcessorAffinity(id, mask); });
}

}  // extern "C"
