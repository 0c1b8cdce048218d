#include "process/dll_interface.h"

#include "process/processes.h"
#include "result/call_frame.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

using Result::RunFrame;

std::uint64_t DLLInterface::GetAllProcesses() noexcept {
    return RunFrame([] { return Processes::DescribeAll(); });
}

std::uint64_t DLLInterface::GetProcess(std::int32_t id) noexcept {
    return RunFrame([id] { return Processes::Get(id).Describe(); });
}

std::uint64_t DLLInterface::ProcessExists(std::int32_t id) noexcept {
    return RunFrame([id] { return Processes::Exists(id); });
}

std::uint64_t DLLInterface::ProcessHasExited(std::int32_t id) noexcept {
    return RunFrame([id] { return Processes::Get(id).HasExited(); });
}

std::uint64_t DLLInterface::KillProcess(std::int32_t id) noexcept {
    return RunFrame([id] { Processes::Get(id).Kill(); });
}

std::uint64_t DLLInterface::GetProcessChildren(std::int32_t id) noexcept {
    return RunFrame([id] { return JoinProcessIds(Processes::Get(id).GetChildren()); });
}

std::uint64_t DLLInterface::getProcessPriority(std::int32_t id) noexcept {
    return RunFrame([id] { return Processes::Get(id).GetPriority(); });
}

std::uint64_t DLLInterface::SetProcessPriority(std::int32_t id, std::int32_t priority) noexcept {
    return RunFrame([id, priority] { Processes::Get(id).SetPriority(PriorityClassFromNumber(priority)); });
}

std::uint64_t DLLInterface::GetProcessResourceUsageCpuPercentage(std::int32_t id) noexcept {
    return RunFrame([id] { return Processes::Get(id).GetResourceUsage().GetCpuPercentage(); });
}

std::uint64_t DLLInterface::GetProcessResourceUsageRamMb(std::int32_t id) noexcept {
    return RunFrame([id] { return static_cast<double>(Processes::Get(id).GetResourceUsage().GetRamMb()); });
}

std::uint64_t DLLInterface::SetProcessProcessorAffinity(std::int32_t id, std::int64_t mask) noexcept {
    return RunFrame([id, mask] { Processes::Get(id).SetProcessorAffinity(mask); });
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
