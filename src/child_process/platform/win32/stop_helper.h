#pragma once

#include <windows.h>

#include <cstdint>

#include "child_process/platform/child_launcher.h"

// A graceful stop's console work runs in a short-lived helper process, never in the host:
// attaching to another console is process-wide, and would take the host off its own console (or
// give a service one), touch its control handlers and make its standard handles the child's. The
// helper is the system's rundll32.exe running an export of this DLL, which attaches to the
// child's console, ignores the event itself, sends it, and leaves with an exit code that says
// what happened.
namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// The export that rundll32 runs, as the command line names it: rundll32 looks for the name with
// "W" appended first, and passes that function its arguments in UTF-16.
inline constexpr char16_t stopHelperEntry[] = u"childProcessStopHelper";

// Where the helper ended. Those up to NoConsole leave nothing undone that could be done.
enum class HelperStep : std::uint32_t {
    Asked = 0,           // the event was sent, after the close messages
    Ended = 1,           // the child had ended: nothing to ask
    NotTheChild = 2,     // the id names another process than the child, which has gone
    SharedWithHost = 3,  // the child's console is the host's too: only the windows were asked
    NoConsole = 4,       // the child has no console (a windowed program): only the windows were asked
    Arguments = 5,       // the arguments are not what the library passes
    OpenChild = 6,
    Attach = 7,
    Ignore = 8,
    ProcessList = 9,
    Signal = 10,
};

// The helper's exit code: a mark that no exit of rundll32's own (0 when it finds no entry) and no
// crash (an NTSTATUS) has, the step, and that step's system error code (the codes of these calls
// fit in 16 bits).
inline constexpr DWORD helperMark = 0x4B000000;
inline constexpr DWORD HelperExitCode(HelperStep step, DWORD error) noexcept {
    return helperMark | (static_cast<DWORD>(step) << 16) | (error & 0xFFFF);
}

// The host's side: asks the child (`process`, whose id is `id`) to end through the helper and
// waits for the helper, at most 10 s. A helper that could not do its work is a failure that names
// its step and gives its system error code. The id is passed with the child's creation time,
// which the helper checks while it holds the process open: the id then names that process, or
// one that has ended, until the helper leaves; and this library's handle of the child keeps the
// id from passing on in between.
void AskThroughHelper(HANDLE process, DWORD id, ConsoleControl event);

// The helper's side, the body of the export: does its work and ends the process with its exit
// code, when the process is the system's rundll32.exe; returns at once in any other process, so
// that a host calling the export by mistake loses neither its console nor its life.
void RunStopHelper(const wchar_t* arguments) noexcept;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
