#pragma once

#include <windows.h>

#include "child_process/io/character_layout.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io::Win32 {

// How the bytes of `codePage` (0: the ANSI code page) make characters.
CharacterLayout LayoutOf(UINT codePage);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io::Win32
