#pragma once

#include <string>
#include <string_view>

// Readable test text: ASCII (or escaped) literals as UTF-16 and back.
inline std::u16string U16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }
#ifdef _WIN32
// Windows wide text is UTF-16 already: the same code units.
inline std::u16string U16(std::wstring_view wide) { return std::u16string(wide.begin(), wide.end()); }
#endif
inline std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t unit : text) out.push_back(unit < 128 ? static_cast<char>(unit) : '?');
    return out;
}
