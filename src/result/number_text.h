#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result/regional_format.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// A finite double rounded to a number of significant digits: digits[0].digits[1..] x 10^exponent,
// trailing zeros removed (at least one digit remains).
struct DecimalDigits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

DecimalDigits ToDecimalDigits(double value, int significantDigits);
DecimalDigits ToDecimalDigits(float value, int significantDigits);

// Writes digits in general form: plain when -5 < exponent < scientificFrom, else d.dddE+XX.
std::u16string ComposeGeneral(const DecimalDigits& number, int scientificFrom, std::u16string_view decimalSeparator,
                              std::u16string_view negativeSign);

// Integer text: the regional negative sign, then decimal digits.
std::u16string FormatInteger(std::int64_t value, std::u16string_view negativeSign);

// The general format of a double for text reading: 15 significant digits, regional texts.
std::u16string FormatGeneral(double value, const NumberFormat& format);

// Round half to even; nullopt for NaN and values outside the range.
std::optional<std::int32_t> RoundToInt32(double value) noexcept;
std::optional<std::int64_t> RoundToInt64(double value) noexcept;

std::optional<bool> ParseBoolean(std::u16string_view text) noexcept;
std::optional<std::int64_t> ParseInteger(std::u16string_view text, const NumberFormat& format, std::int64_t minimum,
                                         std::int64_t maximum);
std::optional<double> ParseDouble(std::u16string_view text, const NumberFormat& format);

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
