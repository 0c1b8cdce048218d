#include "child_process/child_process.h"

#include <algorithm>
#include <thread>

#include "child_process/host_text.h"
#include "process/process_tree.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

const SecretText& User::GetSecurePasswordString() const {
    if (!password_) throw Failure(u"The password of the account is missing");
    return *password_;
}

Failure MissingChildFailure(std::int32_t id) {
    std::u16string message = u"No child process has the id ";
    for (char c : std::to_string(id)) message.push_back(static_cast<char16_t>(c));
    return Failure(std::move(message));
}

Platform::StartedProcess& ChildProcess::GetNative() const {
    if (!native_) throw Failure(u"The child process was never started");
    return *native_;
}

bool ChildProcess::OnExit(OnExitCallbackDelegate listener) {
    std::lock_guard lock(exitGuard_);
    onExitCallbacks_.push_back(std::move(listener));
    return !HasExited();
}

void ChildProcess::Spawn(const std::optional<std::u16string>& fileName, const std::optional<std::u16string>& arguments) {
    Platform::LaunchRequest request;
    request.fileName = fileName.value_or(std::u16string());
    request.arguments = arguments.value_or(std::u16string());
    // The empty directory means the host's current directory, as no directory does.
    if (HasWorkingDirectory() && !workingDirectory_->empty()) request.workingDirectory = workingDirectory_;
    struct PasswordWipe {
        std::optional<User>& user;
        ~PasswordWipe() {
            if (user) user->ForgetPassword();
        }
    } wipeAfterStart{user_};
    if (user_) {
        request.password = &user_->GetSecurePasswordString();  // absent: fails before any start
        request.userName = user_->GetName();
    }
    native_ = Platform::ChildLauncherSeam::Current().Start(request);
    SetId(native_->Id());

    auto self = shared_from_this();
    try {
        std::thread([self] { self->ListenForExit(); }).detach();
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
}

void ChildProcess::ListenForExit() {
    try {
        native_->WaitForExit();
    } catch (...) {
        // The wait itself failed (its handle is unusable): nothing more can be learnt of the
        // process, and an exception leaving this thread would end the host; announce now.
    }
    io_.waitForEndOfStream();
    std::vector<OnExitCallbackDelegate> listeners;
    {
        // Atomic with OnExit and the exit tests: a listener registered before this point is
        // among those called, one registered after it never is.
        std::lock_guard lock(exitGuard_);
        exited_.store(true, std::memory_order_release);
        try {
            listeners = onExitCallbacks_;
        } catch (...) {
            // No memory for the copy: the announcement stands without its listeners.
        }
    }
    for (const auto& listener : listeners) {
        try {
            listener();
        } catch (...) {
            // A listener's failure is its own; the others still hear of the exit.
        }
    }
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
    if (HasExited()) return;
    auto announced = std::make_shared<Completion>();
    if (OnExit([announced] { announced->Set(); })) announced->Wait();
}

namespace {

template <class Function>
void Detach(std::mutex& guard, std::vector<std::shared_ptr<Forwarder<Function>>>& forwarders, Function function) noexcept {
    std::lock_guard lock(guard);
    for (auto& forwarder : forwarders) {
        if (forwarder->function == function && !forwarder->detached.load()) {
            forwarder->detached.store(true, std::memory_order_release);
            return;
        }
    }
}

}  // namespace

void ChildProcess::AttachOutputForwarder(HostOutputFunction function) {
    auto forwarder = std::make_shared<Forwarder<HostOutputFunction>>(function);
    {
        std::lock_guard lock(forwardersGuard_);
        outputForwarders_.push_back(forwarder);
    }
    io_.onOutput([forwarder](const OutputItem& item) {
        if (forwarder->detached.load(std::memory_order_acquire)) return;
        // The host's text lives for the call only.
        const std::string text = HostTextSeam::Current().FromText(item.GetValue());
        forwarder->function(text.c_str(), item.IsError() ? 1 : 0);
    });
}

bool ChildProcess::AttachExitForwarder(HostExitFunction function) {
    auto forwarder = std::make_shared<Forwarder<HostExitFunction>>(function);
    {
        std::lock_guard lock(forwardersGuard_);
        exitForwarders_.push_back(forwarder);
    }
    return OnExit([forwarder] {
        if (!forwarder->detached.load(std::memory_order_acquire)) forwarder->function();
    });
}

void ChildProcess::DetachOutputForwarder(HostOutputFunction function) noexcept {
    Detach(forwardersGuard_, outputForwarders_, function);
}

void ChildProcess::DetachExitForwarder(HostExitFunction function) noexcept {
    Detach(forwardersGuard_, exitForwarders_, function);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
