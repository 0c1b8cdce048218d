#pragma once

#include <windows.h>

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// True inside Wine, whose ntdll names its own version; some of its facilities need other handling.
inline bool RunningUnderWine() noexcept {
    static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
