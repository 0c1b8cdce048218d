#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "process/platform/character_layout.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// How the bytes of `codePage` (0: the ANSI code page) make characters.
CharacterLayout LayoutOf(UINT codePage);

// Whether WideCharToMultiByte refuses a default character (and any flag) for `codePage`: the
// 7-bit code pages that shift between character sets, GB18030, ISCII, Symbol, UTF-7 and UTF-8.
bool TakesNoDefaultCharacter(UINT codePage) noexcept;

// `text` in `codePage` (0: the ANSI code page); characters it lacks become "?" where the code
// page takes a default character, and what the system makes of them where it takes none.
std::string Encode(UINT codePage, std::u16string_view text);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
