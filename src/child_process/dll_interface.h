#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "child_process/child_process.h"
#include "result/text_argument.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

using Result::SecretArgument;
using Result::TextArgument;

// The child-process exports; each runs in the call frame and returns its result's index. Text
// arguments are converted inside the frame, before anything else is done.
class DLLInterface {
public:
    DLLInterface() = delete;

    static std::uint64_t SpawnChildProcess(const TextArgument& fileName, const TextArgument& arguments,
                                           const TextArgument& workingDirectory) noexcept;
    static std::uint64_t SpawnChildProcessAsUser(const TextArgument& fileName, const TextArgument& arguments,
                                                 const TextArgument& workingDirectory, const TextArgument& userName,
                                                 const SecretArgument& userPassword) noexcept;
    static std::uint64_t GetChildProcesses(std::int32_t id) noexcept;
    static std::uint64_t ChildProcessHasExited(std::int32_t id) noexcept;
    static std::uint64_t GetChildProcessExitCode(std::int32_t id) noexcept;
    static std::uint64_t ChildProcessSendInput(std::int32_t id, const TextArgument& input) noexcept;
    static std::uint64_t StopChildProcess(std::int32_t id) noexcept;
    static std::uint64_t KillChildProcess(std::int32_t id) noexcept;
    // Stores "exited" or "killed".
    static std::uint64_t StopChildProcessGracefully(std::int32_t id, std::int32_t timeoutMilliseconds) noexcept;
    // Removes the record, then waits until its exit has been announced.
    static std::uint64_t DeleteChildProcess(std::int32_t id) noexcept;
    static std::uint64_t OnChildProcessOutput(std::int32_t id, HostOutputFunction callback) noexcept;
    static std::uint64_t RemoveChildProcessOnOutputCallback(std::int32_t id, std::int32_t index) noexcept;
    static std::uint64_t OnChildProcessExit(std::int32_t id, HostExitFunction callback) noexcept;
    static std::uint64_t RemoveChildProcessOnExitCallback(std::int32_t id, std::int32_t index) noexcept;

    // Starts a child with the options of a JSON object, the host's two functions (either may be
    // null) attached with their context before the child runs. No account name (null or empty):
    // the host's own, and the password is not read.
    static std::uint64_t SpawnChildProcessWithOptions(const TextArgument& fileName, const TextArgument& arguments,
                                                      const TextArgument& workingDirectory,
                                                      const TextArgument& userName, const SecretArgument& userPassword,
                                                      const TextArgument& options, HostOutputContextFunction onOutput,
                                                      HostExitContextFunction onExit, void* context) noexcept;
    // Store the registration's handle.
    static std::uint64_t OnChildProcessOutputWithContext(std::int32_t id, HostOutputContextFunction callback,
                                                         void* context) noexcept;
    static std::uint64_t OnChildProcessExitWithContext(std::int32_t id, HostExitContextFunction callback,
                                                       void* context) noexcept;
    static std::uint64_t RemoveChildProcessCallback(std::int64_t registration) noexcept;
    // Stores whether the exit was announced within the timeout (0: whether it has been).
    static std::uint64_t WaitForChildProcessExit(std::int32_t id, std::int32_t timeoutMilliseconds) noexcept;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
