#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process/completion.h"
#include "child_process/io/io.h"
#include "child_process/listener_list.h"
#include "child_process/start_options.h"
#include "child_process/user.h"
#include "child_process/platform/child_launcher.h"
#include "process/process.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

using OnExitCallbackDelegate = std::function<void()>;

// One supervised child. Shared between the registry and its three threads (two stream readers
// and the exit watcher); it dies when the last of them lets go.
class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::int32_t GetId() const noexcept { return id_.load(std::memory_order_acquire); }
    void SetId(std::int32_t id) noexcept { id_.store(id, std::memory_order_release); }
    const std::optional<User>& GetUser() const noexcept { return user_; }
    void SetUser(User user) { user_ = std::move(user); }
    const std::optional<std::u16string>& GetWorkingDirectory() const noexcept { return workingDirectory_; }
    void SetWorkingDirectory(std::optional<std::u16string> directory) { workingDirectory_ = std::move(directory); }
    bool HasWorkingDirectory() const noexcept { return workingDirectory_.has_value(); }
    // Whether the child leads a console process group of its own; set before its start.
    bool LeadsNewProcessGroup() const { return leadsNewProcessGroup_; }
    void SetLeadsNewProcessGroup(bool leads) { leadsNewProcessGroup_ = leads; }
    io::Io& GetIo() noexcept { return io_; }
    // The object the child was started through; fails before a successful start.
    Platform::StartedProcess& GetNative() const;
    // True once Spawn has returned: the child runs under its three threads and its id is set.
    // Only then does the registry hand the record out.
    bool IsStarted() const noexcept { return started_.load(std::memory_order_acquire); }

    // Appends an exit listener. True when it will be called: it was registered before the
    // announcement. One registered after it is never called, and not kept.
    bool OnExit(OnExitCallbackDelegate listener);
    // Starts the child, its exit watcher and its two stream readers; returns without waiting. With
    // `options`, the child runs no code before what they ask for is in place.
    void Spawn(const std::optional<std::u16string>& fileName, const std::optional<std::u16string>& arguments,
               const StartOptions* options = nullptr);
    // The body of the exit watcher.
    void ListenForExit();

    // The processes that the child started, by their recorded parent id. The library holds the
    // child's handle, so its creation time is known even after it ended.
    std::vector<Process> GetChildren() const;
    // Set by the announcement, atomically with the closing of the exit listeners.
    bool HasExited() const noexcept { return exitListeners_.Closed(); }
    std::int32_t GetExitCode() const;

    // Terminates the child through the handle it was started with, then the processes it
    // started. A refusal for lack of rights ends it quietly, as if it had succeeded.
    void Kill();
    // The same, for a child that may have ended: false, having done nothing, when it had.
    bool KillUnlessEnded();
    void Stop() { Kill(); }
    // Returns once the announcement has called every exit listener; on another child's thread,
    // once it has called those registered before this wait (at once when the exit is known).
    void WaitForExit();
    // Whether the exit has been announced within `limit` (0: whether it has been). It holds no
    // lock of the record's while it waits, so a delete on another thread goes ahead.
    bool WaitForExitFor(std::chrono::milliseconds limit);
    // The exit code that the announcement passed to the exit functions with a context; -1 when the
    // system could not give it.
    std::int32_t AnnouncedExitCode() const noexcept { return announcedExitCode_.load(std::memory_order_acquire); }

    // True on this child's stream readers and exit watcher: a wait for its announcement there
    // would wait for the thread's own progress.
    bool RunsOnOwnThread() const noexcept { return io_.RunsOnOwnThread(); }

    // Forwarding listeners that the host's callbacks attach; each can be detached later, after
    // which no delivery that starts calls it again. A detached forwarder is dropped at once.
    void AttachOutputForwarder(HostOutputFunction function) { io_.onOutput(function); }
    bool AttachExitForwarder(HostExitFunction function) {
        return exitListeners_.Attach(ExitTarget{function}) != nullptr;
    }
    // A host's function with its context; null when it could never be called (both streams have
    // ended, or the exit has been announced).
    std::shared_ptr<OutputForwarder> AttachOutputForwarder(const OutputTarget& target) {
        return io_.AttachForwarder(target);
    }
    std::shared_ptr<ExitForwarder> AttachExitForwarder(const ExitTarget& target) {
        return exitListeners_.Attach(target);
    }
    // Detaches the host's functions with a context (the output ones, or all): none is called from
    // then on, and once this returns none runs on another thread.
    void EndContextCallbacks(bool outputOnly) noexcept;
    // The earliest attached forwarder of `function` that can still be called and is not
    // detached: its sequence, or none.
    std::optional<std::uint64_t> EarliestOutputForwarder(HostOutputFunction function) {
        return io_.EarliestForwarder(function);
    }
    std::optional<std::uint64_t> EarliestExitForwarder(HostExitFunction function) const {
        return exitListeners_.Earliest(ExitTarget{function});
    }
    void DetachOutputForwarder(std::uint64_t sequence) noexcept { io_.DetachForwarder(sequence); }
    void DetachExitForwarder(std::uint64_t sequence) noexcept { exitListeners_.Detach(sequence); }
    // The exit listeners held now (for tests: detached forwarders are not kept).
    std::size_t ExitListenerCount() const { return exitListeners_.Count(); }

private:
    std::atomic<std::int32_t> id_{0};
    std::optional<User> user_;
    std::unique_ptr<Platform::StartedProcess> native_;
    // Destroyed before native_, whose streams it reads.
    io::Io io_;
    // Closed by the announcement: a listener added before it is called, one added after it is
    // refused. Exit forwarders stay detachable until the announcement has called them.
    ListenerList<OnExitCallbackDelegate, ExitTarget> exitListeners_;
    // Set by the announcement, right after the exit listeners are closed; what the timed waits wait for.
    Completion announced_;
    // Set once the announcement has called every exit listener.
    Completion delivered_;
    std::atomic<std::int32_t> announcedExitCode_{-1};
    std::optional<std::u16string> workingDirectory_;
    bool leadsNewProcessGroup_ = false;
    // Set last by Spawn, after native_ and id_: a thread that sees it sees them.
    std::atomic<bool> started_{false};
};

// The failure of a child-process export whose id names no registered child.
Failure MissingChildFailure(std::int32_t id);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
