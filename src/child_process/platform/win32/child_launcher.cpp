#include <windows.h>

#include <algorithm>
#include <vector>

#include "child_process/platform/child_launcher.h"
#include "child_process/platform/win32/account_start.h"
#include "child_process/platform/win32/child_startup.h"
#include "child_process/platform/win32/input_pipe.h"
#include "child_process/platform/win32/new_child.h"
#include "child_process/platform/win32/stop_helper.h"
#include "child_process/platform/win32/start_steps.h"
#include "child_process/environment_block.h"
#include "child_process/io/console_code_pages.h"
#include "child_process/io/win32/code_pages.h"
#include "cxx_runtime/lock.h"
#include "win32/ansi_text.h"
#include "win32/process_times.h"
#include "win32/scoped_handle.h"
#include "win32/system_failure.h"
#include "error_code.h"
#include "win32/wine.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

using Bridge::Win32::ScopedHandle;
using Bridge::Win32::ThrowLastError;
using ChildProcess::io::CharacterLayout;
using ChildProcess::io::ConsoleCodePagesSeam;
using ChildProcess::io::Win32::LayoutOf;

using Bridge::Win32::WideText;

// One anonymous pipe of a child's output stream. Both ends are made non-inheritable (as are the
// input's); only the child's end is marked inheritable, for the start alone, and the start passes
// exactly the three child ends in its handle list, so that children started at the same moment
// never inherit each other's ends.
struct Pipe {
    ScopedHandle read;
    ScopedHandle write;
    Pipe() {
        if (!::CreatePipe(read.Receive(), write.Receive(), nullptr, pipeSize)) ThrowLastError();
    }
};

// The child's three ends are inheritable only while its start runs: a process that the host
// starts itself with inheritance at another moment cannot take them.
class InheritableWhileStarting {
public:
    explicit InheritableWhileStarting(std::initializer_list<HANDLE> handles) {
        for (HANDLE handle : handles) {
            if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) ThrowLastError();
            handles_[count_++] = handle;
        }
    }
    ~InheritableWhileStarting() {
        const DWORD error = ::GetLastError();  // a failed start's error is read after this
        for (std::size_t i = 0; i < count_; ++i) ::SetHandleInformation(handles_[i], HANDLE_FLAG_INHERIT, 0);
        ::SetLastError(error);
    }
    InheritableWhileStarting(const InheritableWhileStarting&) = delete;
    InheritableWhileStarting& operator=(const InheritableWhileStarting&) = delete;

private:
    HANDLE handles_[3] = {};
    std::size_t count_ = 0;
};

class PipeReader final : public OutputStream {
public:
    explicit PipeReader(ScopedHandle pipe) : pipe_(std::move(pipe)) {
        DWORD size = 0;
        if (::GetNamedPipeInfo(pipe_.Get(), nullptr, nullptr, &size, nullptr)) buffer_ = std::max(buffer_, size);
    }

    std::size_t Read(char* buffer, std::size_t capacity) noexcept override {
        // The host's console output code page, read once per chunk rather than per line: it is a
        // round trip to the console (or to the Wine server). 0, the ANSI code page, without one.
        try {
            codePage_ = ConsoleCodePagesSeam::Current().Output();
            if (codePage_ != layoutCodePage_) {
                layout_ = LayoutOf(codePage_);
                layoutCodePage_ = codePage_;
            }
        } catch (...) {
            // The code page stays the one read before.
        }
        for (;;) {
            DWORD read = 0;
            if (!::ReadFile(pipe_.Get(), buffer, static_cast<DWORD>(capacity), &read, nullptr)) {
                return 0;  // ERROR_BROKEN_PIPE: every writer has closed; any other error ends it too
            }
            if (read > 0) return read;
            // A zero-byte write by the child is not the end of the stream.
        }
    }

    void Decode(std::string_view line, std::u16string& text, std::string* hostText,
                std::uint32_t hostCodePage) override {
        text = Bridge::Win32::FromCodePage(codePage_, line);
        if (hostText != nullptr) *hostText = Bridge::Win32::ToCodePage(hostCodePage, text);
    }

    const CharacterLayout& Layout() noexcept override { return layout_; }

    // The system counts the bytes of a write still under way as unread too, the part that has
    // not found room in the buffer yet included. A process that has ended has no write under way,
    // so no more than a bufferful is what it left: the rest is a living writer's.
    std::size_t Unread() noexcept override {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe_.Get(), nullptr, 0, nullptr, &available, nullptr)) return buffer_;
        return std::min(available, buffer_);
    }

private:
    ScopedHandle pipe_;
    DWORD buffer_ = pipeSize;  // what the pipe's buffer holds: the size asked for, or the system's if larger
    // Used by the one reader thread only.
    UINT codePage_ = CP_ACP;
    UINT layoutCodePage_ = CP_ACP;
    CharacterLayout layout_ = LayoutOf(CP_ACP);
};

class Win32StartedProcess final : public StartedProcess {
public:
    Win32StartedProcess(NewChild& child, InputWriter input, ScopedHandle output, ScopedHandle error,
                        std::unique_ptr<LogonSession> logon)
        : id_(static_cast<std::int32_t>(child.id)),
          input_(std::move(input)),
          output_(std::move(output)),
          error_(std::move(error)),
          logon_(std::move(logon)) {
        process_ = child.HandOn();  // last: whatever fails before it ends the child
    }

    std::int32_t Id() const override { return id_; }

    std::optional<CreationTime> GetCreationTime() override { return Bridge::Win32::CreationTimeOf(process_.Get()); }

    void WaitForExit() override {
        if (::WaitForSingleObject(process_.Get(), INFINITE) == WAIT_FAILED) ThrowLastError();
    }

    bool HasEnded() override { return WaitForExitWithin(0); }

    bool WaitForExitWithin(std::uint32_t milliseconds) override {
        const DWORD wait = ::WaitForSingleObject(process_.Get(), milliseconds);
        if (wait == WAIT_FAILED) ThrowLastError();
        return wait == WAIT_OBJECT_0;
    }

    void AskToEnd(ConsoleControl event) override { AskThroughHelper(process_.Get(), static_cast<DWORD>(id_), event); }

    std::int32_t GetExitCode() override {
        if (!HasEnded()) {
            throw Failure(u"The child process has not exited yet", ERROR_INVALID_STATE);
        }
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.Get(), &code)) ThrowLastError();
        return static_cast<std::int32_t>(code);
    }

    void Terminate() override {
        if (!::TerminateProcess(process_.Get(), 1)) ThrowLastError();
    }

    OutputStream& StandardOutput() override { return output_; }
    OutputStream& StandardError() override { return error_; }

    void ReleaseLogon() noexcept override { logon_.reset(); }

    InputWrite WriteLine(std::u16string_view line, std::uint32_t milliseconds) override {
        // The host's console input code page; 0 (the ANSI code page) when it has no console.
        std::string bytes = Bridge::Win32::ToCodePage(ConsoleCodePagesSeam::Current().Input(), line);
        bytes += "\r\n";
        return input_.Write(bytes, process_.Get(), milliseconds);
    }

    void CancelInput() noexcept override { input_.Cancel(); }

private:
    std::int32_t id_;
    ScopedHandle process_;
    InputWriter input_;
    PipeReader output_;
    PipeReader error_;
    std::unique_ptr<LogonSession> logon_;  // a start under a new logon's, until the child has ended
};

// No error dialog for this thread while it starts the child; the process-wide mode stays the host's.
class QuietErrors {
public:
    QuietErrors() { ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_); }
    ~QuietErrors() { ::SetThreadErrorMode(previous_, nullptr); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    DWORD previous_ = 0;
};

// The creation flags of every child's start.
constexpr DWORD childCreationFlags =
    CREATE_NO_WINDOW |           // a console program shows no window on the desktop: its streams are the pipes
    CREATE_UNICODE_ENVIRONMENT;  // the account's block of a new logon is UTF-16; without one the host's (or,
                                 // by the secondary logon, the account's) applies

// Variable names as the process creation sorts them: by their UTF-16 units without letter case,
// by the system's own case table and whatever the locale.
int CompareNamesWithoutCase(std::u16string_view left, std::u16string_view right) noexcept {
    return ::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(left.data()), static_cast<int>(left.size()),
                                  reinterpret_cast<const wchar_t*>(right.data()), static_cast<int>(right.size()),
                                  TRUE) -
           CSTR_EQUAL;
}

// The length of a block as the system gives it, the NUL that ends it included.
std::size_t BlockLength(const wchar_t* block) noexcept {
    std::size_t length = 0;
    while (block[length] != L'\0' || block[length + 1] != L'\0') ++length;
    return length + 2;
}

struct EnvironmentStringsTraits : Bridge::Win32::NullableTraits<wchar_t*> {
    static void Close(wchar_t* block) noexcept { ::FreeEnvironmentStringsW(block); }
};

// The environment block that the options ask for, on the base they name: the host's own, the
// account's from its new logon, or none. Empty when the options leave the environment alone.
std::u16string EnvironmentOf(const ChildProcess::StartOptions* options, const std::u16string* account,
                             const LogonSession* session) {
    if (options == nullptr || !options->SetsEnvironment()) return {};
    std::u16string_view base;
    Bridge::Win32::ScopedResource<EnvironmentStringsTraits> host;
    if (options->inheritEnvironment) {
        if (session != nullptr) {
            const auto* block = static_cast<const wchar_t*>(session->environment);
            base = std::u16string_view(reinterpret_cast<const char16_t*>(block), BlockLength(block));
        } else if (account != nullptr) {
            // The secondary logon makes the account's environment itself, from its profile, and
            // hands no copy out to change.
            throw Failure(u"The environment of the account " + *account +
                              u" can be changed only by a host running as LocalSystem; give inheritEnvironment "
                              u"false and the whole environment",
                          ErrorCode::NotSupported);
        } else {
            host.Reset(::GetEnvironmentStringsW());
            if (!host) Bridge::Win32::ThrowLastError();
            base = std::u16string_view(reinterpret_cast<const char16_t*>(host.Get()), BlockLength(host.Get()));
        }
    }
    return ChildProcess::MakeEnvironmentBlock(base, options->environment, CompareNamesWithoutCase);
}

class Win32ChildLauncher final : public ChildLauncher {
public:
    std::unique_ptr<StartedProcess> Start(const LaunchRequest& request) override {
        std::u16string commandLine = CommandLineOf(request);
        // No longer command line can start. Refused here at once: Wine searches for the program
        // under the whole text first, which took seconds for a 16 MiB name while holding the
        // start lock below.
        constexpr std::size_t longestCommandLine = 32767;
        if (commandLine.size() > longestCommandLine) {
            throw Failure(u"The command line is longer than 32767 characters", ERROR_FILENAME_EXCED_RANGE);
        }
        const wchar_t* directory = request.workingDirectory ? WideText(*request.workingDirectory) : nullptr;

        // A start under an account: the secondary logon cannot be used from LocalSystem (it takes
        // the logon SID of the caller's token, which LocalSystem's lacks), so a host running as
        // LocalSystem, the common service, logs the account on itself. That happens before the
        // ends become inheritable: a logon may take long.
        AccountLogon& logon = AccountLogonSeam::Current();
        const std::u16string* account = request.userName && !request.userName->empty() ? &*request.userName : nullptr;
        std::unique_ptr<LogonSession> session;
        if (account != nullptr && logon.HostIsLocalSystem()) session = LogOn(logon, *account, request.password);

        const ChildProcess::StartOptions* options = request.options;
        std::u16string environment = EnvironmentOf(options, account, session.get());

        InputPipe input;
        Pipe output, error;
        InputWriter writer(std::move(input.write));
        ProcessCreation creation;
        creation.commandLine = reinterpret_cast<wchar_t*>(commandLine.data());
        creation.flags = childCreationFlags;
        if (options != nullptr) {
            // Suspended, so that the child runs none of its code before its jobs and priority are
            // in place: a process it started before its job would escape the job.
            creation.flags |= CREATE_SUSPENDED;
            // Its own console process group: the child ignores Ctrl+C until it asks for it.
            if (options->newProcessGroup) creation.flags |= CREATE_NEW_PROCESS_GROUP;
            if (!environment.empty()) creation.environment = environment.data();
        }
        creation.directory = directory;
        creation.input = input.read.Get();
        creation.output = output.write.Get();
        creation.error = error.write.Get();
        creation.inherited = {creation.input, creation.output, creation.error};
        NewChild child = Create(logon, creation, account, request.password, session.get());
        // A step that fails ends the child, still suspended, as the start unwinds.
        if (options != nullptr) PrepareAndResume(StartStepsSeam::Current(), child, *options);
        // The child's ends close here, in this process, so that the streams end with the child.
        return std::make_unique<Win32StartedProcess>(child, std::move(writer), std::move(output.read),
                                                     std::move(error.read), std::move(session));
    }

private:
    // Creates the child: under the session's logon where there is one, else by the secondary
    // logon where an account is named, else under the host's own account.
    static NewChild Create(AccountLogon& logon, const ProcessCreation& creation, const std::u16string* account,
                           const SecretText* password, const LogonSession* session) {
        const auto serial = OneStartAtATimeUnderWine();
        const InheritableWhileStarting inheritable{creation.input, creation.output, creation.error};
        QuietErrors quiet;
        if (session != nullptr) return CreateUnderLogon(logon, *session, *account, creation);
        if (account != nullptr) return CreateWithSecondaryLogon(logon, *account, password, creation);
        ChildStartup startup(creation);
        PROCESS_INFORMATION started{};
        ::SetLastError(ERROR_SUCCESS);
        // Inherits (TRUE) the handles of the list and no others; EXTENDED_STARTUPINFO_PRESENT, since
        // the startup information carries that list.
        if (!::CreateProcessW(nullptr, creation.commandLine, nullptr, nullptr, TRUE,
                              creation.flags | EXTENDED_STARTUPINFO_PRESENT, creation.environment, creation.directory,
                              startup.Get(), &started)) {
            ThrowStartFailure();
        }
        return NewChild(started);
    }
};

}  // namespace

// Wine opens its channel to a new process without close-on-exec, so a start made at the same
// moment by another thread hands that channel on to its own child. When the first new process
// then dies while starting, Wine never learns of it and its CreateProcess waits until the other
// child has ended. Under Wine the starts of this library are therefore made one at a time.
constinit CxxRuntime::Lock starts;
CxxRuntime::Locked<> OneStartAtATimeUnderWine() noexcept {
    return CxxRuntime::Locked<>(Bridge::Win32::RunningUnderWine() ? &starts : nullptr);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::Win32ChildLauncher platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::ChildLauncher& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::Process::Platform::ChildLauncher>::Platform() {
    return platform;
}
