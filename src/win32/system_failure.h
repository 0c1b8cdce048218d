#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// The system's message text for an error code, without its line break and closing full stop.
std::u16string SystemMessage(DWORD code);
// The same, or nothing when the system's table has no text for the code.
std::optional<std::u16string> TrySystemMessage(DWORD code);
// The text of `code` from the message table of the system DLL `module` (netmsg.dll, pdh.dll:
// the libraries whose codes the system's table lacks), loaded as data from the system directory
// only; nothing when the module or its text is missing.
std::optional<std::u16string> TryModuleMessage(DWORD code, const wchar_t* module);

Failure SystemFailure(DWORD code);
// Throws the failure of the thread's last error; call right after the failing call.
[[noreturn]] void ThrowLastError();
[[noreturn]] void ThrowSystemError(DWORD code);

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
