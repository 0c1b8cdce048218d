#include "result/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "ascii_text.h"
#include "white_space.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

namespace {

template <class Float>
DecimalDigits ToDigits(Float value, int significantDigits) {
    // Scientific form with (significantDigits - 1) fraction digits: "-d.ddde+XX". to_chars rounds
    // exactly (round half to even on the binary value), unlike printf under some C runtimes.
    std::array<char, 64> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific, significantDigits - 1);
    DecimalDigits number;
    if (error != std::errc()) {
        number.digits = "0";
        return number;
    }
    const char* cursor = buffer.data();
    if (*cursor == '-') {
        number.negative = true;
        ++cursor;
    }
    for (; cursor < end && *cursor != 'e'; ++cursor) {
        if (*cursor != '.') number.digits.push_back(*cursor);
    }
    if (cursor < end) {
        ++cursor;  // 'e'
        bool negativeExponent = *cursor == '-';
        if (*cursor == '-' || *cursor == '+') ++cursor;
        int exponent = 0;
        std::from_chars(cursor, end, exponent);
        number.exponent = negativeExponent ? -exponent : exponent;
    }
    while (number.digits.size() > 1 && number.digits.back() == '0') number.digits.pop_back();
    if (number.digits == "0") {
        number.negative = false;  // zero has no sign in any output of the library
        number.exponent = 0;
    }
    return number;
}

bool IsNumberWhiteSpace(char16_t c) noexcept { return c == u' ' || (c >= 0x09 && c <= 0x0D); }

template <class Predicate>
std::u16string_view Trim(std::u16string_view text, Predicate isTrimmed) {
    while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
    return text;
}

char16_t AsciiLower(char16_t c) noexcept { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

// Consumes `prefix` from the front of `text` when it is there (and not empty).
bool Consume(std::u16string_view& text, std::u16string_view prefix) noexcept {
    if (prefix.empty() || text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

// Reads an optional sign in the regional format: true for negative.
bool ConsumeSign(std::u16string_view& text, const NumberFormat& format) noexcept {
    if (Consume(text, format.negativeSign)) return true;
    Consume(text, format.positiveSign);
    return false;
}

double RoundHalfToEven(double value) noexcept {
    double floor = std::floor(value);
    double fraction = value - floor;
    if (fraction > 0.5) return floor + 1.0;
    if (fraction < 0.5) return floor;
    return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

}  // namespace

DecimalDigits ToDecimalDigits(double value, int significantDigits) { return ToDigits(value, significantDigits); }

DecimalDigits ToDecimalDigits(float value, int significantDigits) { return ToDigits(value, significantDigits); }

std::u16string ComposeGeneral(const DecimalDigits& number, int scientificFrom, std::u16string_view decimalSeparator,
                              std::u16string_view negativeSign) {
    std::u16string out;
    if (number.negative) out.append(negativeSign);
    const std::string& digits = number.digits;
    const int exponent = number.exponent;
    if (exponent < -4 || exponent >= scientificFrom) {
        out.push_back(static_cast<char16_t>(digits[0]));
        if (digits.size() > 1) {
            out.append(decimalSeparator);
            AppendAscii(out, std::string_view(digits).substr(1));
        }
        out.push_back(u'E');
        out.push_back(exponent < 0 ? u'-' : u'+');
        int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out.push_back(u'0');
        AppendDecimal(out, magnitude);
        return out;
    }
    if (exponent < 0) {
        out.push_back(u'0');
        out.append(decimalSeparator);
        out.append(static_cast<std::size_t>(-exponent - 1), u'0');
        AppendAscii(out, digits);
        return out;
    }
    const std::size_t integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
        AppendAscii(out, digits);
        out.append(integerDigits - digits.size(), u'0');
    } else {
        AppendAscii(out, std::string_view(digits).substr(0, integerDigits));
        out.append(decimalSeparator);
        AppendAscii(out, std::string_view(digits).substr(integerDigits));
    }
    return out;
}

std::u16string FormatInteger(std::int64_t value, std::u16string_view negativeSign) {
    std::u16string out;
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        out.append(negativeSign);
        magnitude = 0 - magnitude;
    }
    AppendDecimal(out, magnitude);
    return out;
}

std::u16string FormatGeneral(double value, const NumberFormat& format) {
    if (std::isnan(value)) return format.nanSymbol;
    if (std::isinf(value)) return value > 0 ? format.positiveInfinity : format.negativeInfinity;
    return ComposeGeneral(ToDecimalDigits(value, 15), 15, format.decimalSeparator, format.negativeSign);
}

std::optional<std::int32_t> RoundToInt32(double value) noexcept {
    if (!(value >= -2147483648.5 && value < 2147483647.5)) return std::nullopt;  // NaN too
    return static_cast<std::int32_t>(RoundHalfToEven(value));
}

std::optional<std::int64_t> RoundToInt64(double value) noexcept {
    if (std::isnan(value)) return std::nullopt;
    double rounded = RoundHalfToEven(value);
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

std::optional<bool> ParseBoolean(std::u16string_view text) noexcept {
    text = Trim(text, [](char16_t c) { return c == 0 || IsWhiteSpace(c); });
    if (EqualsIgnoringCase(text, u"true")) return true;
    if (EqualsIgnoringCase(text, u"false")) return false;
    return std::nullopt;
}

std::optional<std::int64_t> ParseInteger(std::u16string_view text, const NumberFormat& format, std::int64_t minimum,
                                         std::int64_t maximum) {
    text = Trim(text, IsNumberWhiteSpace);
    const bool negative = ConsumeSign(text, format);
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // magnitude of INT64_MIN
    std::uint64_t magnitude = 0;
    for (char16_t c : text) {
        if (!IsDigit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - u'0');
        // Tested before the multiplication, which would otherwise wrap around past 2^64.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative && magnitude == limit) return std::nullopt;
    const std::int64_t value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < minimum || value > maximum) return std::nullopt;
    return value;
}

namespace {

// The digits of a number before and after its decimal separator.
struct Mantissa {
    std::string integerDigits;
    std::string fractionDigits;
};

// Takes the mantissa off the front of `text`: integer digits with group separators between
// them, then the decimal separator and fraction digits. Nothing when neither part has a digit.
std::optional<Mantissa> ConsumeMantissa(std::u16string_view& text, const NumberFormat& format) {
    Mantissa mantissa;
    while (!text.empty()) {
        if (IsDigit(text.front())) {
            mantissa.integerDigits.push_back(static_cast<char>(text.front()));
            text.remove_prefix(1);
        } else if (text.substr(0, format.decimalSeparator.size()) == format.decimalSeparator) {
            break;
        } else if (!mantissa.integerDigits.empty() && Consume(text, format.groupSeparator)) {
            continue;
        } else {
            break;
        }
    }
    if (Consume(text, format.decimalSeparator)) {
        while (!text.empty() && IsDigit(text.front())) {
            mantissa.fractionDigits.push_back(static_cast<char>(text.front()));
            text.remove_prefix(1);
        }
    }
    if (mantissa.integerDigits.empty() && mantissa.fractionDigits.empty()) return std::nullopt;
    return mantissa;
}

// Takes an exponent off the front of `text`: "e" or "E", an ASCII or regional sign, digits. 0
// when there is none; nothing when the "e" has no digits. The magnitude stops growing past a
// million, far beyond the range of a double, so that no count of digits overflows it.
std::optional<long long> ConsumeExponent(std::u16string_view& text, const NumberFormat& format) {
    if (text.empty() || (text.front() != u'e' && text.front() != u'E')) return 0;
    text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == u'-' || text.front() == u'+')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    } else {
        negative = ConsumeSign(text, format);
    }
    if (text.empty() || !IsDigit(text.front())) return std::nullopt;
    long long exponent = 0;
    while (!text.empty() && IsDigit(text.front())) {
        if (exponent < 1000000) exponent = exponent * 10 + (text.front() - u'0');
        text.remove_prefix(1);
    }
    return negative ? -exponent : exponent;
}

// A number beyond the range of a double: infinity when its first non-zero digit stands above the
// units, 0 when below (or when it has none).
double OutOfRange(const Mantissa& mantissa, long long exponent) {
    const std::string all = mantissa.integerDigits + mantissa.fractionDigits;
    const auto first = all.find_first_not_of('0');
    if (first == std::string::npos) return 0.0;
    const long long magnitude =
        static_cast<long long>(mantissa.integerDigits.size()) - static_cast<long long>(first) - 1 + exponent;
    return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// The magnitude mantissa x 10^exponent, rounded to the nearest double.
std::optional<double> MagnitudeOf(const Mantissa& mantissa, long long exponent) {
    std::string ascii = mantissa.integerDigits.empty() ? std::string("0") : mantissa.integerDigits;
    if (!mantissa.fractionDigits.empty()) ascii += "." + mantissa.fractionDigits;
    ascii += "e" + std::to_string(exponent);
    double value = 0.0;
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (error == std::errc::result_out_of_range) return OutOfRange(mantissa, exponent);
    if (error != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> ParseDouble(std::u16string_view text, const NumberFormat& format) {
    text = Trim(text, IsNumberWhiteSpace);
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (EqualsIgnoringCase(text, format.nanSymbol)) return std::numeric_limits<double>::quiet_NaN();
    if (EqualsIgnoringCase(text, format.positiveInfinity)) return infinity;
    if (EqualsIgnoringCase(text, format.negativeInfinity)) return -infinity;

    const bool negative = ConsumeSign(text, format);
    if (EqualsIgnoringCase(text, format.positiveInfinity)) return negative ? -infinity : infinity;
    if (EqualsIgnoringCase(text, format.nanSymbol)) return std::numeric_limits<double>::quiet_NaN();

    const auto mantissa = ConsumeMantissa(text, format);
    if (!mantissa) return std::nullopt;
    const auto exponent = ConsumeExponent(text, format);
    if (!exponent || !text.empty()) return std::nullopt;
    const auto magnitude = MagnitudeOf(*mantissa, *exponent);
    if (!magnitude) return std::nullopt;
    return negative ? -*magnitude : *magnitude;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
