#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Readable test text: ASCII (or escaped) literals as UTF-16, and UTF-16 back as ASCII, each unit
// beyond it as '?' (tests compare, print and pass on ASCII texts and paths: the same bytes in
// every ANSI code page).
template <class Unit>
std::string NarrowUnits(std::basic_string_view<Unit> text) {
    std::string out;
    out.reserve(text.size());
    for (Unit unit : text) out.push_back(static_cast<std::uint32_t>(unit) < 128 ? static_cast<char>(unit) : '?');
    return out;
}

inline std::u16string U16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }
inline std::string Narrow(std::u16string_view text) { return NarrowUnits(text); }
#ifdef _WIN32
// Windows wide text is UTF-16 already: the same code units.
inline std::u16string U16(std::wstring_view wide) { return std::u16string(wide.begin(), wide.end()); }
inline std::string Narrow(std::wstring_view wide) { return NarrowUnits(wide); }
#endif
