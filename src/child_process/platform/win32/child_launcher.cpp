#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "ascii_text.h"
#include "child_process/platform/child_launcher.h"
#include "child_process/platform/win32/new_child.h"
#include "process/platform/console_code_pages.h"
#include "process/platform/win32/code_pages.h"
#include "win32/ansi_text.h"
#include "win32/process_times.h"
#include "win32/scoped_handle.h"
#include "win32/system_failure.h"
#include "win32/wine.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

using Bridge::Win32::ScopedHandle;
using Bridge::Win32::ThrowLastError;

constexpr DWORD pipeSize = 64 * 1024;

using Bridge::Win32::WideText;

// One anonymous pipe of a child's stream. Both ends are made non-inheritable; only the child's
// end is marked inheritable, for the start alone, and the start passes exactly the three child
// ends in its handle list, so that children started at the same moment never inherit each
// other's ends.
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
    explicit PipeReader(ScopedHandle pipe) : pipe_(std::move(pipe)) {}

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

    // The pump passes ASCII lines of a code page that keeps ASCII on as they are: what comes here
    // needs the system's conversion.
    std::u16string Decode(std::string_view line) override { return Bridge::Win32::FromCodePage(codePage_, line); }

    const CharacterLayout& Layout() noexcept override { return layout_; }

    std::size_t Unread() noexcept override {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe_.Get(), nullptr, 0, nullptr, &available, nullptr)) return pipeSize;
        return available;
    }

private:
    ScopedHandle pipe_;
    // Used by the one reader thread only.
    UINT codePage_ = CP_ACP;
    UINT layoutCodePage_ = CP_ACP;
    CharacterLayout layout_ = LayoutOf(CP_ACP);
};

class Win32StartedProcess final : public StartedProcess {
public:
    Win32StartedProcess(NewChild& child, ScopedHandle input, ScopedHandle output, ScopedHandle error)
        : id_(static_cast<std::int32_t>(child.id)),
          input_(std::move(input)),
          output_(std::move(output)),
          error_(std::move(error)) {
        process_ = child.HandOn();  // last: whatever fails before it ends the child
    }

    std::int32_t Id() const override { return id_; }

    std::optional<CreationTime> GetCreationTime() override { return Bridge::Win32::CreationTimeOf(process_.Get()); }

    void WaitForExit() override {
        if (::WaitForSingleObject(process_.Get(), INFINITE) == WAIT_FAILED) ThrowLastError();
    }

    bool HasEnded() override {
        const DWORD wait = ::WaitForSingleObject(process_.Get(), 0);
        if (wait == WAIT_FAILED) ThrowLastError();
        return wait == WAIT_OBJECT_0;
    }

    std::int32_t GetExitCode() override {
        if (!HasEnded()) {
            throw Failure(u"The child process has not exited yet");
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

    void WriteLine(std::u16string_view line) override {
        // The host's console input code page; 0 (the ANSI code page) when it has no console.
        std::string bytes = Bridge::Win32::ToCodePage(ConsoleCodePagesSeam::Current().Input(), line);
        bytes += "\r\n";
        // One write: a pipe write of this size is not split, and the caller holds the child's lock.
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            DWORD written = 0;
            if (!::WriteFile(input_.Get(), bytes.data() + offset, static_cast<DWORD>(bytes.size() - offset), &written,
                             nullptr)) {
                ThrowLastError();
            }
            offset += written;
        }
    }

private:
    std::int32_t id_;
    ScopedHandle process_;
    ScopedHandle input_;
    PipeReader output_;
    PipeReader error_;
};

// An initialised attribute list; DeleteProcThreadAttributeList undoes the initialisation.
struct AttributeListTraits : Bridge::Win32::NullableTraits<LPPROC_THREAD_ATTRIBUTE_LIST> {
    static void Close(LPPROC_THREAD_ATTRIBUTE_LIST list) noexcept { ::DeleteProcThreadAttributeList(list); }
};

// The attribute list that limits inheritance to the given handles.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) ThrowLastError();
        list_.Reset(list);
        if (!::UpdateProcThreadAttribute(list_.Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            ThrowLastError();
        }
    }
    LPPROC_THREAD_ATTRIBUTE_LIST Get() const noexcept { return list_.Get(); }

private:
    std::vector<HANDLE> handles_;  // must outlive the list, which points into it
    std::vector<unsigned char> storage_;
    // Declared last, so that the list is deleted before its storage and the handles go.
    Bridge::Win32::ScopedResource<AttributeListTraits> list_;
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

// The start's failure: the system's, or the library's own words where the system gave no error
// (Wine's start under an account leaves the last error 0, which reads as a success).
[[noreturn]] void ThrowStartFailure(const std::u16string* account) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_SUCCESS) Bridge::Win32::ThrowSystemError(code);
    std::u16string message = u"The child process could not be started";
    if (account != nullptr) message += u" under the account " + *account;
    message += u", and the system gave no reason";
    throw Failure(std::move(message));
}

// Wine opens its channel to a new process without close-on-exec, so a start made at the same
// moment by another thread hands that channel on to its own child. When the first new process
// then dies while starting, Wine never learns of it and its CreateProcess waits until the other
// child has ended. Under Wine the starts of this library are therefore made one at a time.
std::unique_lock<std::mutex> OneStartAtATimeUnderWine() {
    static std::mutex starts;
    return Bridge::Win32::RunningUnderWine() ? std::unique_lock(starts) : std::unique_lock<std::mutex>();
}

// The creation flags of every child's start.
constexpr DWORD childCreationFlags =
    CREATE_NO_WINDOW |           // a console program shows no window on the desktop: its streams are the pipes
    CREATE_UNICODE_ENVIRONMENT;  // a block, were one passed, is UTF-16; none is: the host's (or the account's) applies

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

        Pipe input, output, error;
        NewChild child =
            Create(request, commandLine, directory, input.read.Get(), output.write.Get(), error.write.Get());
        // The child's ends close here, in this process, so that the streams end with the child.
        return std::make_unique<Win32StartedProcess>(child, std::move(input.write), std::move(output.read),
                                                     std::move(error.read));
    }

private:
    // Creates the child, under the account of the request where it names one, with the three ends
    // as its standard streams.
    static NewChild Create(const LaunchRequest& request, std::u16string& commandLine, const wchar_t* directory,
                           HANDLE input, HANDLE output, HANDLE error) {
        const auto serial = OneStartAtATimeUnderWine();
        const InheritableWhileStarting inheritable{input, output, error};
        QuietErrors quiet;
        if (request.userName && !request.userName->empty()) {
            return StartAsUser(request, commandLine, directory, input, output, error);
        }
        HandleList inherited({input, output, error});
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input;
        startup.StartupInfo.hStdOutput = output;
        startup.StartupInfo.hStdError = error;
        startup.lpAttributeList = inherited.Get();
        PROCESS_INFORMATION started{};
        // Inherits (TRUE) the handles of the list and no others; EXTENDED_STARTUPINFO_PRESENT, since
        // the startup information carries that list.
        if (!::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(commandLine.data()), nullptr, nullptr, TRUE,
                              childCreationFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr, directory,
                              &startup.StartupInfo, &started)) {
            ThrowStartFailure(nullptr);
        }
        return NewChild(started);
    }

    // The start under an account, by the secondary logon. LOGON_WITH_PROFILE loads the account's
    // profile, so that the child finds its own registry hive (HKEY_CURRENT_USER) and folders.
    static NewChild StartAsUser(const LaunchRequest& request, std::u16string& commandLine, const wchar_t* directory,
                                HANDLE input, HANDLE output, HANDLE error) {
        // DOMAIN\user and user@domain go as they are; a bare name is a local account.
        std::u16string user = *request.userName;
        std::u16string domain;
        const bool upn = user.find(u'@') != std::u16string::npos;
        if (const auto slash = user.find(u'\\'); slash != std::u16string::npos) {
            domain = user.substr(0, slash);
            user = user.substr(slash + 1);
        } else if (!upn) {
            domain = u".";
        }
        PROCESS_INFORMATION started{};
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = output;
        startup.hStdError = error;
        const wchar_t* password = request.password ? WideText(*request.password) : L"";
        if (!::CreateProcessWithLogonW(WideText(user), upn ? nullptr : WideText(domain), password, LOGON_WITH_PROFILE, nullptr,
                                       reinterpret_cast<wchar_t*>(commandLine.data()),
                                       childCreationFlags, nullptr, directory, &startup, &started)) {
            ThrowStartFailure(&*request.userName);
        }
        return NewChild(started);
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::ChildLauncher&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Process::Platform::ChildLauncher>::Platform() {
    static Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::Win32ChildLauncher launcher;
    return launcher;
}
