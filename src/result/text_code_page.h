#pragma once

#include <cstdint>

namespace Korvanel::Daemon::Windows::Bridge::Result {

// The code page of every text that crosses the boundary, in and out, the texts of the host's
// callbacks included: the host's choice, for the whole process, which it may change at any time.
// A call reads it once, when it is entered, and converts all of its texts in that one code page;
// a line for a callback reads it once for that line.
inline constexpr std::uint32_t ansiCodePage = 0;      // CP_ACP, the default: the system's ANSI code page
inline constexpr std::uint32_t utf8CodePage = 65001;  // CP_UTF8

// The choice now.
std::uint32_t TextCodePage() noexcept;
// Makes `codePage` the choice and gives the one before it. Any other number than the two code
// pages above is refused and changes nothing.
std::uint32_t ChooseTextCodePage(std::int32_t codePage);

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
