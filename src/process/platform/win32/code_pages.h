#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "process/platform/character_layout.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// How the bytes of `codePage` (0: the ANSI code page) make characters.
CharacterLayout LayoutOf(UINT codePage);

// `text` in `codePage` (0: the ANSI code page); characters it lacks become "?" where the code
// page takes a default character, and what the system makes of them where it takes none.
std::string Encode(UINT codePage, std::u16string_view text);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
