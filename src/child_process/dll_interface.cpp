#include "child_process/dll_interface.h"

#include "child_process/child_processes.h"
#include "result/call_frame.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

using Result::RunFrame;

namespace {

// Registers the record, starts it, and gives its id. A start that fails leaves no record behind,
// so nothing can find it or wait on an exit that is never announced.
std::int32_t Start(const std::shared_ptr<ChildProcess>& record, const OptionalText& fileName,
                   const OptionalText& arguments) {
    try {
        record->Spawn(fileName, arguments);
    } catch (...) {
        ChildProcesses::Remove(*record);
        throw;
    }
    return record->GetId();
}

}  // namespace

std::uint64_t DLLInterface::SpawnChildProcess(const OptionalText& fileName, const OptionalText& arguments,
                                              const OptionalText& workingDirectory) noexcept {
    return RunFrame([&] {
        auto record = ChildProcesses::Create();
        record->SetWorkingDirectory(workingDirectory);
        return Start(record, fileName, arguments);
    });
}

std::uint64_t DLLInterface::SpawnChildProcessAsUser(const OptionalText& fileName, const OptionalText& arguments,
                                                    const OptionalText& workingDirectory, const OptionalText& userName,
                                                    const OptionalText& userPassword) noexcept {
    return RunFrame([&] {
        User user(userName, userPassword);
        auto record = ChildProcesses::Create();
        if (workingDirectory) record->SetWorkingDirectory(workingDirectory);
        record->SetUser(std::move(user));
        return Start(record, fileName, arguments);
    });
}

std::uint64_t DLLInterface::GetChildProcesses(std::int32_t id) noexcept {
    return RunFrame([id] { return JoinProcessIds(ChildProcesses::Require(id)->GetChildren()); });
}

std::uint64_t DLLInterface::ChildProcessHasExited(std::int32_t id) noexcept {
    return RunFrame([id] { return ChildProcesses::Require(id)->HasExited(); });
}

std::uint64_t DLLInterface::GetChildProcessExitCode(std::int32_t id) noexcept {
    return RunFrame([id] { return ChildProcesses::Require(id)->GetExitCode(); });
}

std::uint64_t DLLInterface::ChildProcessSendInput(std::int32_t id, const OptionalText& input) noexcept {
    return RunFrame([&] { ChildProcesses::Require(id)->GetIo().sendInput(input); });
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
