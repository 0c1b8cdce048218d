#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "failure.h"
#include "secret_text.h"
#include "child_process/io/character_layout.h"
#include "child_process/start_options.h"
#include "process/platform/process_service.h"
#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform {

// What a child is started with.
struct LaunchRequest {
    // The program as the host named it. A relative name is found as the platform's process
    // creation finds a program: from the host's directories (its program's, its current one),
    // never from `workingDirectory`.
    std::u16string fileName;
    std::u16string arguments;                        // handed on as one text; empty gives the program no arguments
    std::optional<std::u16string> workingDirectory;  // none or empty: the host's current directory
    // The account to start under; none, or an empty name, starts under the host's own account.
    std::optional<std::u16string> userName;
    const SecretText* password = nullptr;
    // What a start with options asks for besides (its environment, its jobs, its priority, its
    // process group); none for the starts without options. The child runs none of its code before
    // all of it is in place.
    const ChildProcess::StartOptions* options = nullptr;
};

// One redirected output stream of a started child.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    // Blocks until bytes are available or every writer has closed the pipe; 0 at the end.
    virtual std::size_t Read(char* buffer, std::size_t capacity) noexcept = 0;
    // A line of the bytes last read, converted by the system: into `text` as the code page the
    // stream carries makes it, and, when `hostText` is given, into that as the host's callbacks
    // take it, in `hostCodePage` (the text code page of the boundary, text_code_page.h). The
    // caller passes ASCII lines of a code page that keeps ASCII on as they are; what comes here
    // needs the conversion.
    virtual void Decode(std::string_view line, std::u16string& text, std::string* hostText,
                        std::uint32_t hostCodePage) = 0;
    // How the code page of the bytes last read makes characters.
    virtual const ChildProcess::io::CharacterLayout& Layout() noexcept = 0;
    // The bytes the pipe's buffer holds unread now, or the most it can hold when the system
    // cannot tell; a write still waiting for room in it counts only as far as the buffer goes.
    // Never asked while a Read of this stream is under way: the system makes any other request on
    // a handle for synchronous reads wait until that read is over.
    virtual std::size_t Unread() noexcept = 0;
};

// The console control event that asks a child to end. A child that leads a process group of its
// own ignores Ctrl+C until it asks for it, so it gets Ctrl+Break, sent to its group alone.
enum class ConsoleControl {
    Interrupt,  // Ctrl+C, to every process of the child's console
    Break,      // Ctrl+Break, to the child's own process group
};

// How a write of one line to a child's standard input ended.
struct InputWrite {
    enum class Stop {
        Taken,      // the child's input took every byte
        TimedOut,   // it had not taken them all when the time given was up
        Cancelled,  // CancelInput stopped it
        Ended,      // the process ended before its input took them all
    };
    Stop stop = Stop::Taken;
    std::size_t written = 0;  // the bytes that went in, as the system counts them
    std::size_t size = 0;     // the line's bytes with its CR LF
};

// The platform process object through which a child was started. It owns the process handle and
// the library's ends of the three pipes for its whole life.
class StartedProcess {
public:
    virtual ~StartedProcess() = default;
    virtual std::int32_t Id() const = 0;
    virtual std::optional<CreationTime> GetCreationTime() = 0;
    // Returns once the process has ended; no time limit.
    virtual void WaitForExit() = 0;
    // Whether the process has ended, now.
    virtual bool HasEnded() = 0;
    // Whether the process ends within `milliseconds` (0: whether it has ended now).
    virtual bool WaitForExitWithin(std::uint32_t milliseconds) = 0;
    // Asks the process to end, without waiting for it: `event` on its console and a close message
    // to its top-level windows, each where it has one. Fails, having killed nothing, when the
    // request could not be made.
    virtual void AskToEnd(ConsoleControl event) = 0;
    // Fails while the process runs.
    virtual std::int32_t GetExitCode() = 0;
    virtual void Terminate() = 0;
    virtual OutputStream& StandardOutput() = 0;
    virtual OutputStream& StandardError() = 0;
    // Writes `line` and CR LF in one write, flushed at once, and returns once the child's input
    // has taken it all, `milliseconds` have passed, CancelInput was called, or the process has
    // ended with its input full: whichever comes first (the write is then given up). Fails with the
    // system's failure once nobody holds the input's read end. One write at a time.
    virtual InputWrite WriteLine(std::u16string_view line, std::uint32_t milliseconds) = 0;
    // Stops a write under way at once, and every later one that would have to wait.
    virtual void CancelInput() noexcept = 0;
    // Gives back what a start under an account obtained for the child's life (its logon, the
    // account's loaded profile, the environment made from it); the exit watcher calls it once the
    // exit has been announced. The process and its pipes stay.
    virtual void ReleaseLogon() noexcept {}
};

// The command line of a start: the program in quotation marks, then the argument text as given.
// A program that the host has put in quotation marks already loses that one pair first. No file
// name holds a quotation mark, and one left in the name would end the quoted program early and
// turn the rest of the name into arguments: such a name is refused.
inline std::u16string CommandLineOf(const LaunchRequest& request) {
    std::u16string_view program = request.fileName;
    if (program.size() >= 2 && program.front() == u'"' && program.back() == u'"') {
        program = program.substr(1, program.size() - 2);
    }
    if (program.find(u'"') != std::u16string_view::npos) {
        throw Failure(u"The program name contains a quotation mark, which no file name can hold",
                      ErrorCode::InvalidName);
    }
    std::u16string commandLine;
    commandLine.reserve(program.size() + request.arguments.size() + 3);
    commandLine += u'"';
    commandLine += program;
    commandLine += u'"';
    if (!request.arguments.empty()) {
        commandLine += u' ';
        commandLine += request.arguments;
    }
    return commandLine;
}

class ChildLauncher {
public:
    virtual ~ChildLauncher() = default;
    // Starts the child with its three standard streams redirected; fails with the platform's
    // failure and leaves nothing running.
    virtual std::unique_ptr<StartedProcess> Start(const LaunchRequest& request) = 0;
};

using ChildLauncherSeam = Seam<ChildLauncher>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::ChildLauncher& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::Process::Platform::ChildLauncher>::Platform();
