#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process/io/io.h"
#include "child_process/user.h"
#include "process/platform/child_launcher.h"
#include "process/process.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

using OnExitCallbackDelegate = std::function<void()>;

// The host's functions, as the interface declares them.
using HostOutputFunction = void (*)(const char* value, std::int32_t isError);
using HostExitFunction = void (*)();

template <class Function>
struct Forwarder {
    explicit Forwarder(Function f) noexcept : function(f) {}
    const Function function;
    std::atomic<bool> detached{false};
};

// One supervised child. Shared between the registry and its three threads (two stream readers
// and the exit watcher); it dies when the last of them lets go.
class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    ChildProcess() : io_(*this) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::int32_t GetId() const noexcept { return id_.load(std::memory_order_acquire); }
    void SetId(std::int32_t id) noexcept { id_.store(id, std::memory_order_release); }
    const std::optional<User>& GetUser() const noexcept { return user_; }
    void SetUser(User user) { user_ = std::move(user); }
    const std::optional<std::u16string>& GetWorkingDirectory() const noexcept { return workingDirectory_; }
    void SetWorkingDirectory(std::optional<std::u16string> directory) { workingDirectory_ = std::move(directory); }
    bool HasWorkingDirectory() const noexcept { return workingDirectory_.has_value(); }
    io::Io& GetIo() noexcept { return io_; }
    // The object the child was started through; fails before a successful start.
    Platform::StartedProcess& GetNative() const;
    bool IsStarted() const noexcept { return native_ != nullptr; }

    // Appends an exit listener. True when it will be called: it was registered before the
    // announcement. One registered after it is kept but never called.
    bool OnExit(OnExitCallbackDelegate listener);
    // Starts the child, its exit watcher and its two stream readers; returns without waiting.
    void Spawn(const std::optional<std::u16string>& fileName, const std::optional<std::u16string>& arguments);
    // The body of the exit watcher.
    void ListenForExit();

    // The processes that the child started, by their recorded parent id. The library holds the
    // child's handle, so its creation time is known even after it ended.
    std::vector<Process> GetChildren() const;
    bool HasExited() const noexcept { return exited_.load(std::memory_order_acquire); }
    std::int32_t GetExitCode() const;

    // Terminates the child through the handle it was started with, then the processes it
    // started. A refusal for lack of rights ends it quietly, as if it had succeeded.
    void Kill();
    void Stop() { Kill(); }
    // Returns once the exit has been announced.
    void WaitForExit();

    // Forwarding listeners that the host's callbacks attach; each can be detached later, after
    // which no delivery that starts calls it again.
    void AttachOutputForwarder(HostOutputFunction function);
    bool AttachExitForwarder(HostExitFunction function);
    void DetachOutputForwarder(HostOutputFunction function) noexcept;
    void DetachExitForwarder(HostExitFunction function) noexcept;

private:
    std::atomic<std::int32_t> id_{0};
    std::optional<User> user_;
    io::Io io_;
    std::unique_ptr<Platform::StartedProcess> native_;
    std::mutex exitGuard_;  // the announcement against OnExit and the exit tests
    std::vector<OnExitCallbackDelegate> onExitCallbacks_;
    std::optional<std::u16string> workingDirectory_;
    std::atomic<bool> exited_{false};
    std::mutex forwardersGuard_;
    std::vector<std::shared_ptr<Forwarder<HostOutputFunction>>> outputForwarders_;
    std::vector<std::shared_ptr<Forwarder<HostExitFunction>>> exitForwarders_;
};

// The failure of a child-process export whose id names no registered child.
Failure MissingChildFailure(std::int32_t id);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
