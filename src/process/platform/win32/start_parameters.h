#pragma once

#include <windows.h>

#include <string>

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

struct ParametersBlock {
    std::u16string commandLine;
    std::u16string currentDirectory;
};

// Reads another process's command line and current directory from its parameters block. The
// handle needs PROCESS_QUERY_LIMITED_INFORMATION and PROCESS_VM_READ. Empty texts where the
// block cannot be read (refused, protected, or ended).
ParametersBlock ReadParametersBlock(HANDLE process) noexcept;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
