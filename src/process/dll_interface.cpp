#include "process/dll_interface.h"

#include "process/processes.h"
#include "result/call_frame.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

using Result::RunFrame;

namespace {

// Ids in decimal joined by ","; the empty text for none.
std::u16string JoinIds(const std::vector<Process>& processes) {
    std::u16string text;
    for (const Process& process : processes) {
        if (!text.empty()) text.push_back(u',');
        for (char c : std::to_string(process.GetId())) text.push_back(static_cast<char16_t>(c));
    }
    return text;
}

}  // namespace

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
    return RunFrame([id] { return JoinIds(Processes::Get(id).GetChildren()); });
}

std::uint64_t DLLInterface::getProcessPriority(std::int32_t id) noexcept {
    return RunFrame([id] { return Processes::Get(id).GetPriority(); });
}

std::uint64_t DLLInterface::SetProcessPriority(std::int32_t id, std::int32_t priority) noexcept {
    return RunFrame([id, priority] { Processes::Get(id).SetPriority(PriorityClassFromNumber(priority)); });
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
