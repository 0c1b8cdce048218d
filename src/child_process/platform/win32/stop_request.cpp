#include <string>

#include "ascii_text.h"
#include "child_process/platform/win32/child_startup.h"
#include "child_process/platform/win32/stop_helper.h"
#include "win32/ansi_text.h"
#include "win32/process_times.h"
#include "win32/scoped_handle.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

using Bridge::Win32::ScopedHandle;
using Bridge::Win32::ThrowLastError;
using Bridge::Win32::WideText;

// How long the helper may take: it starts, attaches and sends in well under a second, but a
// rundll32 that cannot run the entry may show a message box that nobody in session 0 can see.
constexpr DWORD helperBound = 10'000;

std::u16string SystemDirectory() {
    std::u16string directory(MAX_PATH, u'\0');
    for (;;) {
        const UINT length =
            ::GetSystemDirectoryW(reinterpret_cast<wchar_t*>(directory.data()), static_cast<UINT>(directory.size()));
        if (length == 0) ThrowLastError();
        if (length < directory.size()) {
            directory.resize(length);
            return directory;
        }
        directory.resize(length);  // the size it needs, with its terminating NUL
    }
}

// The full path of this DLL, whatever loaded it and from wherever.
std::u16string OwnPath() {
    HMODULE self = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&AskThroughHelper), &self)) {
        ThrowLastError();
    }
    std::u16string path(MAX_PATH, u'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(self, reinterpret_cast<wchar_t*>(path.data()), static_cast<DWORD>(path.size()));
        if (length == 0) ThrowLastError();
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);  // cut short: the path is longer than the buffer
    }
}

// The helper's command line. rundll32 takes the DLL's path up to the first comma, after its
// quotation marks are gone: a path that holds a comma cannot be named to it.
std::u16string HelperCommandLine(const std::u16string& rundll32, DWORD id, std::uint64_t created,
                                 ConsoleControl event) {
    const std::u16string library = OwnPath();
    if (library.find(u',') != std::u16string::npos) {
        throw Failure(u"The path of the library holds a comma, which rundll32.exe cannot take: " + library,
                      ERROR_BAD_PATHNAME);
    }
    std::u16string commandLine = u"\"" + rundll32 + u"\" \"" + library + u"\",";
    commandLine += stopHelperEntry;
    commandLine += u' ';
    AppendDecimal(commandLine, id);
    commandLine += u' ';
    AppendDecimal(commandLine, created);
    commandLine += u' ';
    AppendDecimal(commandLine, event == ConsoleControl::Break ? CTRL_BREAK_EVENT : CTRL_C_EVENT);
    commandLine += u' ';
    AppendDecimal(commandLine, ::GetCurrentProcessId());
    return commandLine;
}

// The creation flags of the helper. It stays in the host's process group: Wine sends Ctrl+C to
// group 0 only to the sender's group, which the child shares; Windows sends it to the whole
// console.
constexpr DWORD helperCreationFlags = DETACHED_PROCESS |           // no console of the host's, if the host has one
                                      CREATE_UNICODE_ENVIRONMENT;  // the host's environment as it is

// Starts the helper: the system's rundll32.exe by its full path (never found through PATH or a
// current directory), in the system directory, inheriting no handle and given no standard
// handles (the host's may be redirected), its window hidden.
ScopedHandle StartHelper(const std::u16string& rundll32, const std::u16string& directory, std::u16string commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION started{};
    {
        const auto serial = OneStartAtATimeUnderWine();
        if (!::CreateProcessW(WideText(rundll32), reinterpret_cast<wchar_t*>(commandLine.data()), nullptr, nullptr,
                              FALSE, helperCreationFlags, nullptr, WideText(directory), &startup, &started)) {
            ThrowLastError();
        }
    }
    ScopedHandle thread(started.hThread);
    return ScopedHandle(started.hProcess);
}

std::u16string ChildNamed(DWORD id) {
    std::u16string text = u"child process ";
    AppendDecimal(text, id);
    return text;
}

// What the step of a helper that could not do its work was doing.
const char16_t* StepDoing(HelperStep step) noexcept {
    switch (step) {
        case HelperStep::OpenChild: return u"opening the process";
        case HelperStep::Attach: return u"attaching to its console";
        case HelperStep::Ignore: return u"ignoring the event itself";
        case HelperStep::ProcessList: return u"listing its console's processes";
        case HelperStep::Signal: return u"sending the event";
        default: return u"an unknown step";
    }
}

void Judge(DWORD exitCode, DWORD id) {
    if ((exitCode & 0xFF000000) != helperMark) {
        throw Failure(u"The stop helper of " + ChildNamed(id) + u" (rundll32.exe) ended with the exit code " +
                          Bridge::Win32::HexCode(exitCode) + u" before it could do its work",
                      ERROR_PROC_NOT_FOUND);
    }
    const auto step = static_cast<HelperStep>((exitCode >> 16) & 0xFF);
    const DWORD error = exitCode & 0xFFFF;
    if (step <= HelperStep::NoConsole) return;
    if (step == HelperStep::Arguments) {
        throw Failure(u"The stop helper of " + ChildNamed(id) + u" refused its arguments", ERROR_INVALID_PARAMETER);
    }
    std::u16string message = u"The console control event could not be sent to " + ChildNamed(id) + u" (";
    message += StepDoing(step);
    message += u"): ";
    // A step whose call set no last error gave no reason: said so, not with the text for success.
    const Failure reason = Bridge::Win32::SystemFailure(error);
    message += reason.Message();
    throw Failure(std::move(message), reason.Code());
}

}  // namespace

void AskThroughHelper(HANDLE process, DWORD id, ConsoleControl event) {
    const auto created = Bridge::Win32::CreationTimeOf(process);
    if (!created) ThrowLastError();
    const std::u16string directory = SystemDirectory();
    const std::u16string rundll32 = directory + u"\\rundll32.exe";
    ScopedHandle helper = StartHelper(rundll32, directory, HelperCommandLine(rundll32, id, *created, event));
    const DWORD wait = ::WaitForSingleObject(helper.Get(), helperBound);
    if (wait == WAIT_FAILED) ThrowLastError();
    if (wait == WAIT_TIMEOUT) {
        ::TerminateProcess(helper.Get(), ERROR_TIMEOUT);
        ::WaitForSingleObject(helper.Get(), 1000);
        throw Failure(u"The stop helper of " + ChildNamed(id) + u" did not finish within 10 seconds", ERROR_TIMEOUT);
    }
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(helper.Get(), &exitCode)) ThrowLastError();
    Judge(exitCode, id);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
