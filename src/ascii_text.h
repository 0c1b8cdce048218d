#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace Korvanel::Daemon::Windows::Bridge {

// Appends ASCII text to the core's UTF-16 text, each byte the unit of the same number.
inline void AppendAscii(std::u16string& text, std::string_view ascii) {
    for (char c : ascii) text.push_back(static_cast<char16_t>(c));
}

// ASCII text as the core's text, the same units, in one allocation.
inline std::u16string FromAscii(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Appends an integer in decimal digits, "-" before a negative one: what std::to_string writes,
// without a string of its own.
template <std::integral Integer>
void AppendDecimal(std::u16string& text, Integer number) {
    std::array<char, 24> digits{};  // the longest, -9223372036854775808, has 20 characters
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    AppendAscii(text, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

}  // namespace Korvanel::Daemon::Windows::Bridge
