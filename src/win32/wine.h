#pragma once

#include <windows.h>

#include <atomic>

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// True inside Wine, whose ntdll names its own version; some of its facilities need other handling.
// Asked once and kept in an atomic rather than in a static made on first use, whose guard may
// need memory and wait for another thread; threads that ask at once find the same answer.
inline bool RunningUnderWine() noexcept {
    static constinit std::atomic<int> known{-1};
    int wine = known.load(std::memory_order_relaxed);
    if (wine < 0) {
        wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr ? 1 : 0;
        known.store(wine, std::memory_order_relaxed);
    }
    return wine != 0;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
