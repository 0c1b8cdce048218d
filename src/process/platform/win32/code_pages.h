#pragma once

#include <windows.h>

#include "process/platform/character_layout.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// How the bytes of `codePage` (0: the ANSI code page) make characters.
CharacterLayout LayoutOf(UINT codePage);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
