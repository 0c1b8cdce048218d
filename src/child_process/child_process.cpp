#include "child_process/child_process.h"

#include <algorithm>
#include <utility>

#include "ascii_text.h"
#include "child_process/host_text.h"
#include "library_threads.h"
#include "process/process_tree.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

namespace {
// The child whose reader or exit watcher runs on this thread, if any.
thread_local const ChildProcess* ownChild = nullptr;
}  // namespace

ChildProcess::OwnThread::OwnThread(const ChildProcess& child) noexcept { ownChild = &child; }

ChildProcess::OwnThread::~OwnThread() { ownChild = nullptr; }

bool ChildProcess::RunsOnOwnThread() const noexcept { return ownChild == this; }

SecretText User::GetSecurePasswordString() { return RequirePassword(std::exchange(password_, std::nullopt)); }

Failure MissingChildFailure(std::int32_t id) {
    std::u16string message = u"No child process has the id ";
    AppendDecimal(message, id);
    return Failure(std::move(message));
}

Platform::StartedProcess& ChildProcess::GetNative() const {
    if (!native_) throw Failure(u"The child process was never started");
    return *native_;
}

bool ChildProcess::OnExit(OnExitCallbackDelegate listener) {
    std::lock_guard lock(exitGuard_);
    if (HasExited()) return false;
    onExitCallbacks_.push_back(ExitListener{std::move(listener), nullptr});
    return true;
}

void ChildProcess::Spawn(const std::optional<std::u16string>& fileName, const std::optional<std::u16string>& arguments) {
    Platform::LaunchRequest request;
    request.fileName = fileName.value_or(std::u16string());
    request.arguments = arguments.value_or(std::u16string());
    // The empty directory means the host's current directory, as no directory does.
    if (HasWorkingDirectory() && !workingDirectory_->empty()) request.workingDirectory = workingDirectory_;
    // The password leaves the record for this start alone, and is wiped when this returns or throws.
    std::optional<SecretText> password;
    if (user_) {
        password.emplace(user_->GetSecurePasswordString());  // absent: fails before any start
        request.password = &*password;
        request.userName = user_->GetName();
    }
    native_ = Platform::ChildLauncherSeam::Current().Start(request);
    SetId(native_->Id());

    auto self = shared_from_this();
    try {
        LibraryThreadsSeam::Current().Start([self] { self->ListenForExit(); });
    } catch (...) {
        // Without its watcher the child could never be announced or waited for.
        native_->Terminate();
        throw;
    }
    try {
        io_.listen();
    } catch (...) {
        native_->Terminate();  // a child whose streams nobody drains would block; the watcher announces it
        throw;
    }
    started_.store(true, std::memory_order_release);
}

void ChildProcess::ListenForExit() {
    const OwnThread own(*this);
    try {
        native_->WaitForExit();
    } catch (...) {
        // The wait itself failed (its handle is unusable): nothing more can be learnt of the
        // process, and an exception leaving this thread would end the host; announce now.
    }
    try {
        io_.waitForEndOfStream();
    } catch (...) {
        // Nothing to wait on: the announcement goes ahead.
    }
    std::vector<ExitListener> listeners;
    {
        // Atomic with OnExit and the exit tests: a listener registered before this point is
        // among those called, one registered after it never is.
        std::lock_guard lock(exitGuard_);
        exited_.store(true, std::memory_order_release);
        listeners.swap(onExitCallbacks_);
    }
    for (const auto& listener : listeners) {
        // A host's function removed meanwhile is not called, even if its removal came late.
        if (listener.forwarder && listener.forwarder->detached.load(std::memory_order_acquire)) continue;
        try {
            listener.call();
        } catch (...) {
            // A listener's failure is its own; the others still hear of the exit.
        }
    }
    std::vector<std::shared_ptr<ExitForwarder>> called;
    {
        std::lock_guard lock(exitGuard_);
        called.swap(exitForwarders_);  // none of them can be called any more
    }
    native_->ReleaseLogon();
}

std::vector<Process> ChildProcess::GetChildren() const {
    return Process(GetId()).GetChildren(native_ ? native_->GetCreationTime() : std::nullopt);
}

std::int32_t ChildProcess::GetExitCode() const { return GetNative().GetExitCode(); }

void ChildProcess::Kill() {
    auto& native = GetNative();
    try {
        // Windows refuses to terminate an ended process with "Access is denied" and Wine lets it
        // succeed; both would hide that the child is gone, so the library says so itself.
        if (native.HasEnded()) throw Failure(u"The child process has exited");
        native.Terminate();
        // The child is dead, but its children still record its id as their parent, and the
        // record's handle keeps that id from passing on. Its creation time keeps older processes
        // with a reused parent id out; below it the walk treats a process that has gone as done.
        KillDescendants(GetId(), native.GetCreationTime());
    } catch (const Failure& failure) {
        // A process of another account, or one just ending: the rest is left as it is.
        if (failure.GetKind() == Failure::Kind::AccessDenied) return;
        throw;
    }
}

void ChildProcess::WaitForExit() {
    // A record whose start did not finish has no watcher: its exit is never announced.
    if (HasExited() || !IsStarted()) return;
    auto announced = std::make_shared<Completion>();
    if (!OnExit([announced] { announced->Set(); })) return;
    const io::Io::OutsideDelivery waiting;
    announced->Wait();
}

void ChildProcess::AttachOutputForwarder(HostOutputFunction function) {
    io_.onOutput(std::make_shared<OutputForwarder>(function, NextForwarderSequence()));
}

bool ChildProcess::AttachExitForwarder(HostExitFunction function) {
    auto forwarder = std::make_shared<ExitForwarder>(function, NextForwarderSequence());
    std::lock_guard lock(exitGuard_);
    if (HasExited()) return false;  // it would never be called
    exitForwarders_.push_back(forwarder);
    try {
        onExitCallbacks_.push_back(ExitListener{[function] { function(); }, forwarder});
    } catch (...) {
        exitForwarders_.pop_back();
        throw;
    }
    return true;
}

std::optional<std::uint64_t> ChildProcess::EarliestExitForwarder(HostExitFunction function) {
    std::lock_guard lock(exitGuard_);
    for (const auto& forwarder : exitForwarders_) {
        if (forwarder->function == function && !forwarder->detached.load()) return forwarder->sequence;
    }
    return std::nullopt;
}

void ChildProcess::DetachExitForwarder(std::uint64_t sequence) noexcept {
    std::shared_ptr<ExitForwarder> detached;
    std::lock_guard lock(exitGuard_);
    const auto found = std::find_if(exitForwarders_.begin(), exitForwarders_.end(),
                                    [&](const auto& forwarder) { return forwarder->sequence == sequence; });
    if (found == exitForwarders_.end()) return;
    detached = *found;
    // The flag takes effect at once, also for an announcement that has taken the list already.
    detached->detached.store(true, std::memory_order_release);
    exitForwarders_.erase(found);
    std::erase_if(onExitCallbacks_, [&](const ExitListener& listener) { return listener.forwarder == detached; });
}

std::size_t ChildProcess::ExitListenerCount() {
    std::lock_guard lock(exitGuard_);
    return onExitCallbacks_.size();
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
