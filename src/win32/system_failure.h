#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "result/failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// The system's message text for an error code, without its line break and closing full stop.
std::u16string SystemMessage(DWORD code);
// The same, or nothing when there is no text for the code; `source` names a message module
// (netmsg.dll, say) to take the text from instead of the system's table.
std::optional<std::u16string> TrySystemMessage(DWORD code, HMODULE source = nullptr);

Failure SystemFailure(DWORD code);
// Throws the failure of the thread's last error; call right after the failing call.
[[noreturn]] void ThrowLastError();
[[noreturn]] void ThrowSystemError(DWORD code);

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
