#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process/completion.h"
#include "child_process/forwarder.h"
#include "child_process/io/io.h"
#include "child_process/user.h"
#include "child_process/platform/child_launcher.h"
#include "process/process.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

using OnExitCallbackDelegate = std::function<void()>;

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
    // True once Spawn has returned: the child runs under its three threads and its id is set.
    // Only then does the registry hand the record out.
    bool IsStarted() const noexcept { return started_.load(std::memory_order_acquire); }

    // Appends an exit listener. True when it will be called: it was registered before the
    // announcement. One registered after it is never called, and not kept.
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

    // Marks the calling thread as one of this child's own (a stream reader or the exit watcher)
    // for as long as it lives.
    class OwnThread {
    public:
        explicit OwnThread(const ChildProcess& child) noexcept;
        ~OwnThread();
        OwnThread(const OwnThread&) = delete;
        OwnThread& operator=(const OwnThread&) = delete;
    };
    // True on this child's stream readers and exit watcher: a wait for its announcement there
    // would wait for the thread's own progress.
    bool RunsOnOwnThread() const noexcept;

    // Forwarding listeners that the host's callbacks attach; each can be detached later, after
    // which no delivery that starts calls it again. A detached forwarder is dropped at once.
    void AttachOutputForwarder(HostOutputFunction function);
    bool AttachExitForwarder(HostExitFunction function);
    // The earliest attached forwarder of `function` that can still be called and is not
    // detached: its sequence, or none.
    std::optional<std::uint64_t> EarliestOutputForwarder(HostOutputFunction function) {
        return io_.EarliestForwarder(function);
    }
    std::optional<std::uint64_t> EarliestExitForwarder(HostExitFunction function);
    void DetachOutputForwarder(std::uint64_t sequence) noexcept { io_.DetachForwarder(sequence); }
    void DetachExitForwarder(std::uint64_t sequence) noexcept;
    // The exit listeners held now (for tests: detached forwarders are not kept).
    std::size_t ExitListenerCount();

private:
    struct ExitListener {
        OnExitCallbackDelegate call;
        std::shared_ptr<ExitForwarder> forwarder;  // a host's function, or null
    };

    std::atomic<std::int32_t> id_{0};
    std::optional<User> user_;
    io::Io io_;
    std::unique_ptr<Platform::StartedProcess> native_;
    // The announcement against OnExit and the exit tests; also guards the exit forwarders.
    std::mutex exitGuard_;
    std::vector<ExitListener> onExitCallbacks_;
    // The exit forwarders that can still be called: until the announcement has called them.
    std::vector<std::shared_ptr<ExitForwarder>> exitForwarders_;
    std::optional<std::u16string> workingDirectory_;
    std::atomic<bool> exited_{false};
    // Set last by Spawn, after native_ and id_: a thread that sees it sees them.
    std::atomic<bool> started_{false};
};

// The failure of a child-process export whose id names no registered child.
Failure MissingChildFailure(std::int32_t id);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
