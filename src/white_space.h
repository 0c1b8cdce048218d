#pragma once

namespace Korvanel::Daemon::Windows::Bridge {

// The Unicode white-space characters of the Basic Multilingual Plane.
constexpr bool IsWhiteSpace(char16_t c) noexcept {
    return c == u' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace Korvanel::Daemon::Windows::Bridge
