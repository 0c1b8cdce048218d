#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// The system's message text for an error code, without its line break and closing full stop.
std::u16string SystemMessage(DWORD code);
// The same, or nothing when the system's table has no text for the code.
std::optional<std::u16string> TrySystemMessage(DWORD code);
// The text of `code` from the message table of the system DLL `module` (netmsg.dll, pdh.dll,
// wbem\wmiutils.dll: the libraries whose codes the system's table lacks), a path inside the
// system directory, loaded from there as data; nothing when the module or its text is missing.
std::optional<std::u16string> TryModuleMessage(DWORD code, const wchar_t* module);

Failure SystemFailure(DWORD code);
// The failure of `code` from a facility with codes of its own, which says where it comes from:
// "SOURCE 0x0000ABCD", then ": TEXT" where there is a text.
Failure SourcedFailure(std::u16string_view source, DWORD code, std::optional<std::u16string> text);
// `code` as "0x" and eight upper-case hexadecimal digits.
std::u16string HexCode(DWORD code);
// Throws the failure of the thread's last error; call right after the failing call.
[[noreturn]] void ThrowLastError();
[[noreturn]] void ThrowSystemError(DWORD code);

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
