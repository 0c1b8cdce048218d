#include "child_process/child_process.h"

#include <algorithm>
#include <utility>

#include "ascii_text.h"
#include "child_process/io/thread_mark.h"
#include "library_threads.h"
#include "process/process_tree.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

SecretText User::GetSecurePasswordString() { return RequirePassword(std::exchange(password_, std::nullopt)); }

Failure MissingChildFailure(std::int32_t id) {
    std::u16string message = u"No child process has the id ";
    AppendDecimal(message, id);
    // As for a process id that names no process.
    return Failure(std::move(message), ErrorCode::InvalidParameter);
}

namespace {
// The platform's failure to start `program`, saying what failed: "Cannot start PROGRAM: REASON". A
// name far longer than any path is named by its beginning and its length.
Failure StartFailure(const std::u16string& program, const Failure& reason) {
    constexpr std::size_t longestShown = 1024;
    std::u16string message;
    if (program.empty()) {
        message = u"Cannot start a program without a name";
    } else if (program.size() > longestShown) {
        message = u"Cannot start the program whose name of ";
        AppendDecimal(message, program.size());
        message += u" characters begins ";
        message.append(program, 0, longestShown);
    } else {
        message = u"Cannot start " + program;
    }
    message += u": ";
    message += reason.Message();
    return Failure(std::move(message), reason.Code(), reason.GetKind());
}
}  // namespace

Platform::StartedProcess& ChildProcess::GetNative() const {
    if (!native_) throw Failure(u"The child process was never started", ErrorCode::InvalidState);
    return *native_;
}

bool ChildProcess::OnExit(OnExitCallbackDelegate listener) { return exitListeners_.Add(std::move(listener)); }

void ChildProcess::Spawn(const std::optional<std::u16string>& fileName, const std::optional<std::u16string>& arguments,
                         const StartOptions* options) {
    Platform::LaunchRequest request;
    request.options = options;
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
    try {
        native_ = Platform::ChildLauncherSeam::Current().Start(request);
    } catch (const Failure& failure) {
        throw StartFailure(request.fileName, failure);
    }
    SetId(native_->Id());

    auto self = shared_from_this();
    // The readers first: the watcher waits for them once the child has ended.
    try {
        io_.listen(*native_, self);
    } catch (...) {
        native_->Terminate();  // a child whose streams nobody drains would block
        EndContextCallbacks(false);
        throw;
    }
    try {
        LibraryThreadsSeam::Current().Start([self] { self->ListenForExit(); });
    } catch (...) {
        // Without its watcher the child could never be announced or waited for. Its readers end
        // with its streams.
        native_->Terminate();
        // A reader that did start would go on calling the host's functions with a context after
        // the start has failed, when the host has let go of the context.
        EndContextCallbacks(false);
        throw;
    }
    started_.store(true, std::memory_order_release);
}

void ChildProcess::ListenForExit() {
    const io::Io::OwnThread own(io_);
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
    std::int32_t exitCode = -1;
    try {
        exitCode = native_->GetExitCode();
    } catch (...) {
        // The system cannot tell (the wait failed): the host's functions get -1.
    }
    announcedExitCode_.store(exitCode, std::memory_order_release);
    // Atomic with OnExit and the exit tests: a listener registered before this point is among
    // those called, one registered after it never is.
    const auto listeners = exitListeners_.Close();
    announced_.Set();
    for (const auto& listener : listeners) {
        // A host's function removed meanwhile is not called, even if its removal came late.
        if (listener.Detached()) continue;
        try {
            if (listener.forwarder) {
                ForwardExit(*listener.forwarder, GetId(), exitCode);
            } else {
                listener.call();
            }
        } catch (...) {
            // A listener's failure is its own; the others still hear of the exit.
        }
    }
    exitListeners_.Forget();  // none of them can be called any more
    delivered_.Set();
    native_->ReleaseLogon();
}

std::vector<Process> ChildProcess::GetChildren() const {
    return Process(GetId()).GetChildren(native_ ? native_->GetCreationTime() : std::nullopt);
}

std::int32_t ChildProcess::GetExitCode() const { return GetNative().GetExitCode(); }

void ChildProcess::Kill() {
    // Windows refuses to terminate an ended process with "Access is denied" and Wine lets it
    // succeed; both would hide that the child is gone, so the library says so itself.
    if (!KillUnlessEnded()) throw Failure(u"The child process has exited", ErrorCode::InvalidState);
}

bool ChildProcess::KillUnlessEnded() {
    auto& native = GetNative();
    try {
        if (native.HasEnded()) return false;
        native.Terminate();
        // The child is dead, but its children still record its id as their parent, and the
        // record's handle keeps that id from passing on. Its creation time keeps older processes
        // with a reused parent id out; below it the walk treats a process that has gone as done.
        KillDescendants(GetId(), native.GetCreationTime());
    } catch (const Failure& failure) {
        // A process of another account, or one just ending: the rest is left as it is.
        if (failure.GetKind() == Failure::Kind::AccessDenied) return true;
        throw;
    }
    return true;
}

bool ChildProcess::WaitForExitFor(std::chrono::milliseconds limit) {
    if (HasExited()) return true;
    if (limit.count() <= 0 || !IsStarted()) return false;
    // On one of the child's readers the wait must not hold back the announcement it waits for.
    const io::Io::OutsideDelivery waiting;
    return announced_.WaitFor(limit);
}

void ChildProcess::EndContextCallbacks(bool outputOnly) noexcept {
    for (const auto& forwarder : io_.DetachForwardersWithContext()) forwarder->calls.WaitForOthers();
    if (outputOnly) return;
    for (const auto& forwarder : exitListeners_.DetachWithContext()) forwarder->calls.WaitForOthers();
}

void ChildProcess::WaitForExit() {
    // A record whose start did not finish has no watcher: its exit is never announced.
    if (!IsStarted()) return;
    if (io::CurrentThreadMark() == nullptr) {
        // A host thread waits until the announcement has called every exit listener, also when
        // the exit is known already: a delete that returned in between would end exit functions
        // that were due.
        delivered_.Wait();
        return;
    }
    // On another child's thread, only for the listeners registered before this wait, and not at
    // all once the exit is known: callbacks of two children that delete each other's children
    // would otherwise wait for each other.
    if (HasExited()) return;
    auto announced = std::make_shared<Completion>();
    if (!OnExit([announced] { announced->Set(); })) return;
    const io::Io::OutsideDelivery waiting;
    announced->Wait();
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
