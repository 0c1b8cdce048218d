#pragma once

#include <windows.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

inline std::uint64_t FileTimeNow() noexcept {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// What a process that is still starting has for a creation time: the latest time there is.
constexpr std::uint64_t stillStarting = std::numeric_limits<std::uint64_t>::max();

// A creation time as the system records it, read at `now`. A process that is still starting may
// be listed before it has a time, with whatever its record held (Wine's reads 0x5555...):
// a time more than a day ahead of the clock (which a clock set back cannot explain) is none.
inline std::uint64_t SettledCreationTime(std::uint64_t recorded, std::uint64_t now) noexcept {
    constexpr std::uint64_t day = 24ull * 60 * 60 * 10'000'000;
    return recorded > now + day ? stillStarting : recorded;
}

// A process's creation time in 100-nanosecond units since 1601, `stillStarting` while it has
// none yet; none when it cannot be read.
inline std::optional<std::uint64_t> CreationTimeOf(HANDLE process) noexcept {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) return std::nullopt;
    return SettledCreationTime((static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime,
                               FileTimeNow());
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
