// Number formatting: any double to text and back. Text out (both regional formats) keeps 15
// significant digits, so the text reads back as a double with the same 15 digits; JSON uses the
// shorter of 15 and 17 digits that reads back exactly; floats likewise with 7 and 9. Rounding to
// an integer goes half to even within the accessor's range.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fuzz_support.h"
#include "json/serializer.h"
#include "result/number_text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using namespace Bridge::Result;
using Bridge::Fuzz::Printable;
using Bridge::Fuzz::Require;

std::string Show(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool SameDigits(const DecimalDigits& a, const DecimalDigits& b) {
    return a.negative == b.negative && a.digits == b.digits && a.exponent == b.exponent;
}

void CheckTextOut(double value, const NumberFormat& format) {
    const std::u16string text = FormatGeneral(value, format);
    const auto back = ParseDouble(text, format);
    const std::string detail = Show(value) + " gave \"" + Printable(text) + "\"";
    Require(back.has_value(), "text out reads back", detail);
    if (std::isnan(value)) {
        Require(std::isnan(*back), "NaN reads back as NaN", detail);
        return;
    }
    if (std::isinf(value)) {
        Require(*back == value, "an infinity reads back as itself", detail);
        return;
    }
    // The text reads as the double nearest to it (checked against strtod on its ASCII form)...
    std::string ascii;
    for (char16_t unit : text) ascii.push_back(unit == format.decimalSeparator.front() ? '.' : static_cast<char>(unit));
    Require(*back == std::strtod(ascii.c_str(), nullptr), "text out reads as the double nearest to it",
            detail + " read as " + Show(*back));
    // ...which has the same 15 digits, unless those 15 digits lie beyond the largest double: the
    // text of a value within half a unit of the 15th digit of it reads as infinity.
    if (std::isfinite(*back)) {
        Require(SameDigits(ToDecimalDigits(*back, 15), ToDecimalDigits(value, 15)),
                "text out reads back within 15 significant digits", detail + " read as " + Show(*back));
        Require(FormatGeneral(*back, format) == text, "text out is stable", detail);
    }
}

// The significant digits of a JSON number ("-1.25E-07" has 3).
std::size_t SignificantDigits(std::string_view number) {
    std::size_t count = 0;
    bool leading = true;
    for (char c : number) {
        if (c == 'E') break;
        if (c < '0' || c > '9') continue;
        if (leading && c == '0') continue;
        leading = false;
        ++count;
    }
    return count == 0 ? 1 : count;
}

template <class Float>
void CheckJson(Float value, int shortDigits, int longDigits) {
    DeJson::Serializer serializer;
    serializer.SerializeValue(value);
    std::string json;
    for (char16_t unit : serializer.GetJson()) json.push_back(static_cast<char>(unit));
    const std::string detail = Show(value) + " gave " + json;
    if (std::isnan(value)) return Require(json == "NaN", "NaN is the bare word NaN", detail);
    if (std::isinf(value))
        return Require(json == (value > 0 ? "Infinity" : "-Infinity"), "infinities are bare words", detail);
    Float back{};
    const auto [end, error] = std::from_chars(json.data(), json.data() + json.size(), back);
    Require(error == std::errc() && end == json.data() + json.size(), "a JSON number is one number", detail);
    Require(back == value, "a JSON number reads back exactly", detail);
    Require(json.find_first_not_of("0123456789.E+-") == std::string::npos,
            "a JSON number has ASCII digits and signs only", detail);
    // The short form whenever it reads back, else the long one.
    const DecimalDigits shortForm = ToDecimalDigits(value, shortDigits);
    std::string shortText = (shortForm.negative ? "-" : "") + shortForm.digits.substr(0, 1) + "." +
                            shortForm.digits.substr(1) + "e" + std::to_string(shortForm.exponent);
    Float shortBack{};
    std::from_chars(shortText.data(), shortText.data() + shortText.size(), shortBack);
    const std::size_t used = SignificantDigits(json);
    if (shortBack == value) {
        Require(used <= static_cast<std::size_t>(shortDigits), "the short form when it reads back", detail);
    } else {
        Require(used <= static_cast<std::size_t>(longDigits), "at most the long form", detail);
    }
    // The same text reads back through the library's own reading too (the point format).
    if constexpr (std::is_same_v<Float, double>) {
        const auto own = ParseDouble(serializer.GetJson(), Bridge::Testing::PointFormat());
        Require(own && *own == value, "a JSON number reads back through the library", detail);
    }
}

void CheckRounding(double value) {
    const double nearest = std::nearbyint(value);  // the default rounding mode: half to even
    const auto int32 = RoundToInt32(value);
    const bool in32 = value >= -2147483648.5 && value < 2147483647.5;
    Require(int32.has_value() == in32, "the 32-bit range", Show(value));
    if (int32) Require(*int32 == static_cast<std::int32_t>(nearest), "32-bit rounding half to even", Show(value));
    const auto int64 = RoundToInt64(value);
    const bool in64 = !std::isnan(value) && nearest >= -9223372036854775808.0 && nearest < 9223372036854775808.0;
    Require(int64.has_value() == in64, "the 64-bit range", Show(value));
    if (int64) Require(*int64 == static_cast<std::int64_t>(nearest), "64-bit rounding half to even", Show(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each 8 bytes are one double's bits; the first 4 of them also one float's.
    for (std::size_t offset = 0; offset + sizeof(double) <= size; offset += sizeof(double)) {
        double value;
        std::memcpy(&value, data + offset, sizeof value);
        float single;
        std::memcpy(&single, data + offset, sizeof single);
        CheckTextOut(value, Bridge::Testing::PointFormat());
        CheckTextOut(value, Bridge::Testing::CommaFormat());
        CheckJson(value, 15, 17);
        CheckJson(single, 7, 9);
        CheckRounding(value);
    }
    return 0;
}
