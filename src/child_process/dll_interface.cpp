#include "child_process/dll_interface.h"

#include <utility>

#include "ascii_text.h"
#include "child_process/callback_list.h"
#include "child_process/child_processes.h"
#include "child_process/graceful_stop.h"
#include "cxx_runtime/lock.h"
#include "child_process/registrations.h"
#include "error_code.h"
#include "result/host_output.h"
#include "result/call_frame.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

using Result::RunFrame;
using OptionalText = std::optional<std::u16string>;

namespace {

// Registers the record, starts it, and gives its id. A start that fails leaves no record behind,
// so nothing can find it or wait on an exit that is never announced.
std::int32_t Start(const std::shared_ptr<ChildProcess>& record, const OptionalText& fileName,
                   const OptionalText& arguments, const StartOptions* options = nullptr) {
    try {
        record->Spawn(fileName, arguments, options);
    } catch (...) {
        ChildProcesses::Remove(*record);
        throw;
    }
    return record->GetId();
}

// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit CallbackList<HostOutputFunction> outputCallbacks;
constinit CallbackList<HostExitFunction> exitCallbacks;
constinit CxxRuntime::Lock removals;

CallbackList<HostOutputFunction>& OutputCallbacks() { return outputCallbacks; }

CallbackList<HostExitFunction>& ExitCallbacks() { return exitCallbacks; }

// Detaches the earliest attached forwarder of `function` among the living records of `id`,
// registered or already deleted: a host that deletes a child and then removes its callbacks
// (the natural order) must never be called again. One removal at a time, so that two of them
// never pick the same forwarder.
template <class Function, class Earliest, class Detach>
void DetachEarliest(std::int32_t id, Function function, Earliest earliest, Detach detach) {
    CxxRuntime::Locked lock(removals);
    std::shared_ptr<ChildProcess> holder;
    std::uint64_t best = 0;
    for (auto& record : ChildProcesses::WithId(id)) {
        const auto sequence = earliest(*record, function);
        if (sequence && (!holder || *sequence < best)) {
            best = *sequence;
            holder = record;
        }
    }
    if (holder) detach(*holder, best);
}

// Looks the child up, appends the function to its list, attaches the forwarder, and gives the
// function's earliest position. A registration that fails changes no list: the host gets no index
// for an entry, so it could never remove one.
template <class Function, class Attach>
std::int32_t Register(CallbackList<Function>& list, std::int32_t id, Function callback, Attach attach) {
    if (callback == nullptr) throw Failure(u"The callback is null", ErrorCode::InvalidParameter);
    const auto record = ChildProcesses::Require(id);
    list.Append(callback);
    const std::int32_t appendedAt = list.Size() - 1;
    try {
        attach(*record, callback);
    } catch (...) {
        list.RemoveLast(callback);
        throw;
    }
    return list.IndexOf(callback, appendedAt);
}

}  // namespace

std::uint64_t DLLInterface::SpawnChildProcess(const TextArgument& fileName, const TextArgument& arguments,
                                              const TextArgument& workingDirectory) noexcept {
    return RunFrame([&] {
        const OptionalText program = fileName.Read();
        const OptionalText argumentText = arguments.Read();
        OptionalText directory = workingDirectory.Read();
        auto record = ChildProcesses::Create();
        record->SetWorkingDirectory(std::move(directory));
        return Start(record, program, argumentText);
    });
}

std::uint64_t DLLInterface::SpawnChildProcessAsUser(const TextArgument& fileName, const TextArgument& arguments,
                                                    const TextArgument& workingDirectory, const TextArgument& userName,
                                                    const SecretArgument& userPassword) noexcept {
    return RunFrame([&] {
        const OptionalText program = fileName.Read();
        const OptionalText argumentText = arguments.Read();
        OptionalText directory = workingDirectory.Read();
        OptionalText account = userName.Read();
        User user(std::move(account), userPassword.Read());
        auto record = ChildProcesses::Create();
        if (directory) record->SetWorkingDirectory(std::move(directory));
        record->SetUser(std::move(user));
        return Start(record, program, argumentText);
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

std::uint64_t DLLInterface::ChildProcessSendInput(std::int32_t id, const TextArgument& input) noexcept {
    return RunFrame([&] {
        const OptionalText line = input.Read();
        ChildProcesses::Require(id)->GetIo().sendInput(line);
    });
}

std::uint64_t DLLInterface::StopChildProcess(std::int32_t id) noexcept {
    return RunFrame([id] { ChildProcesses::Require(id)->Stop(); });
}

std::uint64_t DLLInterface::KillChildProcess(std::int32_t id) noexcept {
    return RunFrame([id] { ChildProcesses::Require(id)->Kill(); });
}

std::uint64_t DLLInterface::StopChildProcessGracefully(std::int32_t id, std::int32_t timeoutMilliseconds) noexcept {
    return RunFrame([id, timeoutMilliseconds] { return StopGracefully(id, timeoutMilliseconds); });
}

std::uint64_t DLLInterface::DeleteChildProcess(std::int32_t id) noexcept {
    return RunFrame([id] {
        auto record = ChildProcesses::Require(id);
        ChildProcesses::Remove(*record);
        record->GetIo().CancelInput();  // a sender blocked on the child's input goes at once
        // On the child's own reader or watcher the announcement cannot come while this thread
        // waits for it: the delete returns, and the announcement follows when the child ends. Its
        // output functions with a context end at once there, and its exit ones after their call;
        // from any other thread all of them end once the exit has been announced.
        if (record->RunsOnOwnThread()) {
            record->EndContextCallbacks(true);
        } else {
            record->WaitForExit();
            record->EndContextCallbacks(false);
        }
    });
}

std::uint64_t DLLInterface::OnChildProcessOutput(std::int32_t id, HostOutputFunction callback) noexcept {
    return RunFrame([id, callback] {
        try {
            return Register(OutputCallbacks(), id, callback,
                            [](ChildProcess& record, HostOutputFunction f) { record.AttachOutputForwarder(f); });
        } catch (...) {
            // The host learns of this failure on its standard output too.
            std::u16string line = u"Exception " + Result::CurrentFailureMessage();
            line += u" (onChildProcessOutput for child ";
            AppendDecimal(line, id);
            line += u")";
            Result::HostOutputSeam::Current().WriteLine(line);
            throw;
        }
    });
}

std::uint64_t DLLInterface::RemoveChildProcessOnOutputCallback(std::int32_t id, std::int32_t index) noexcept {
    return RunFrame([id, index] {
        const HostOutputFunction removed = OutputCallbacks().RemoveAt(index);
        // Detaching makes the removal mean what a host expects: no later delivery calls it.
        DetachEarliest(
            id, removed, [](ChildProcess& record, HostOutputFunction f) { return record.EarliestOutputForwarder(f); },
            [](ChildProcess& record, std::uint64_t sequence) { record.DetachOutputForwarder(sequence); });
    });
}

std::uint64_t DLLInterface::OnChildProcessExit(std::int32_t id, HostExitFunction callback) noexcept {
    return RunFrame([id, callback] {
        return Register(ExitCallbacks(), id, callback,
                        [](ChildProcess& record, HostExitFunction f) { record.AttachExitForwarder(f); });
    });
}

std::uint64_t DLLInterface::RemoveChildProcessOnExitCallback(std::int32_t id, std::int32_t index) noexcept {
    return RunFrame([id, index] {
        const HostExitFunction removed = ExitCallbacks().RemoveAt(index);
        DetachEarliest(
            id, removed, [](ChildProcess& record, HostExitFunction f) { return record.EarliestExitForwarder(f); },
            [](ChildProcess& record, std::uint64_t sequence) { record.DetachExitForwarder(sequence); });
    });
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

namespace {

template <class Function>
void RequireCallback(Function callback) {
    if (callback == nullptr) throw Failure(u"The callback is null", ErrorCode::InvalidParameter);
}

}  // namespace

std::uint64_t DLLInterface::SpawnChildProcessWithOptions(
    const TextArgument& fileName, const TextArgument& arguments, const TextArgument& workingDirectory,
    const TextArgument& userName, const SecretArgument& userPassword, const TextArgument& options,
    HostOutputContextFunction onOutput, HostExitContextFunction onExit, void* context) noexcept {
    return RunFrame([&] {
        const OptionalText program = fileName.Read();
        const OptionalText argumentText = arguments.Read();
        OptionalText directory = workingDirectory.Read();
        const OptionalText account = userName.Read();
        // Refused before anything is made: no record, no process.
        const OptionalText optionText = options.Read();
        const StartOptions startOptions = optionText ? ParseStartOptions(*optionText) : StartOptions{};
        std::optional<User> user;
        if (account && !account->empty()) user.emplace(account, userPassword.Read());
        // Registered once nothing before the start can fail: a record left behind would never go.
        auto record = ChildProcesses::Create();
        if (directory) record->SetWorkingDirectory(std::move(directory));
        if (user) record->SetUser(std::move(*user));
        record->SetLeadsNewProcessGroup(startOptions.newProcessGroup);
        try {
            // Attached before the child runs: no line and no exit can come before them.
            if (onOutput != nullptr) record->AttachOutputForwarder(OutputTarget{nullptr, onOutput, context});
            if (onExit != nullptr) record->AttachExitForwarder(ExitTarget{nullptr, onExit, context});
        } catch (...) {
            ChildProcesses::Remove(*record);
            throw;
        }
        return Start(record, program, argumentText, &startOptions);
    });
}

std::uint64_t DLLInterface::OnChildProcessOutputWithContext(std::int32_t id, HostOutputContextFunction callback,
                                                            void* context) noexcept {
    return RunFrame([=] {
        RequireCallback(callback);
        return Registrations::AddOutput(ChildProcesses::Require(id), OutputTarget{nullptr, callback, context});
    });
}

std::uint64_t DLLInterface::OnChildProcessExitWithContext(std::int32_t id, HostExitContextFunction callback,
                                                          void* context) noexcept {
    return RunFrame([=] {
        RequireCallback(callback);
        return Registrations::AddExit(ChildProcesses::Require(id), ExitTarget{nullptr, callback, context});
    });
}

std::uint64_t DLLInterface::RemoveChildProcessCallback(std::int64_t registration) noexcept {
    return RunFrame([registration] { Registrations::Remove(registration); });
}

std::uint64_t DLLInterface::WaitForChildProcessExit(std::int32_t id, std::int32_t timeoutMilliseconds) noexcept {
    return RunFrame([id, timeoutMilliseconds] {
        if (timeoutMilliseconds < 0) {
            std::u16string message = u"The timeout ";
            AppendDecimal(message, timeoutMilliseconds);
            message += u" ms is below 0";
            throw Failure(std::move(message), ErrorCode::InvalidParameter);
        }
        // The record is held, not locked: a delete on another thread goes ahead meanwhile.
        return ChildProcesses::Require(id)->WaitForExitFor(std::chrono::milliseconds(timeoutMilliseconds));
    });
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
