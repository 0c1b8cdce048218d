#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// A process's creation time in 100-nanosecond units since 1601; none when it cannot be read.
inline std::optional<std::uint64_t> CreationTimeOf(HANDLE process) noexcept {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) return std::nullopt;
    return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
