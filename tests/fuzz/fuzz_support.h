#pragma once

// What the fuzz targets share: a readable mapping from the fuzzer's bytes to UTF-16 text, the two
// regional formats, and a check that stops the run with a message when a property fails.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "result/regional_format.h"
#include "test_doubles.h"

namespace Korvanel::Daemon::Windows::Bridge::Fuzz {

// Units that ASCII lacks but that the parsers meet: no-break and other Unicode spaces, the
// minus sign, Wine's infinity symbol, NUL, a lone surrogate of each half, a letter and a digit
// of other scripts.
inline constexpr char16_t otherUnits[] = {0x00A0, 0x2212, 0x221E, 0x0000, 0x3000, 0x2028, 0x0085, 0xFEFF,
                                          0xD83D, 0xDE00, 0x00E9, 0x0660, 0xFF11, 0x202F, 0x1680, 0xFFFF};

// Bytes below 0x80 stay themselves, so that seeds are plain text; each byte from 0x80 on stands
// for one of the units above.
inline std::u16string TextFromBytes(std::string_view bytes) {
    std::u16string text;
    text.reserve(bytes.size());
    for (unsigned char byte : bytes) {
        text.push_back(byte < 0x80 ? static_cast<char16_t>(byte) : otherUnits[byte % std::size(otherUnits)]);
    }
    return text;
}

inline std::string Printable(std::u16string_view text) {
    std::string out;
    for (char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            out.push_back(static_cast<char>(unit));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
            out += escape;
        }
    }
    return out;
}

// The regional format that the first byte of an input picks: "." (English) or "," (German).
inline Result::NumberFormat FormatFor(std::uint8_t selector) {
    return (selector & 1) ? Testing::CommaFormat() : Testing::PointFormat();
}

// A failed property: tells what and stops, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* property, const std::string& detail) {
    std::fprintf(stderr, "property failed: %s\n  %s\n", property, detail.c_str());
    std::abort();
}

inline void Require(bool holds, const char* property, const std::string& detail = {}) {
    if (!holds) Fail(property, detail);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Fuzz
