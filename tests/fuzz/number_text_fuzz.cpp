// Text to number: the readings of a stored text as boolean, integer, long and double, in both
// regional formats. Whatever a reading accepts formats back to a text that reads as the same
// value; an integer reading gives exactly the number that the digits say, and refuses only what
// lies outside the accessor's range or is no integer text.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "fuzz_support.h"
#include "result/number_text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using namespace Bridge::Result;
using Bridge::Fuzz::Printable;
using Bridge::Fuzz::Require;

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsNumberSpace(char16_t c) { return c == u' ' || (c >= 0x09 && c <= 0x0D); }

// The decimal digits of a plain integer text ("  -0042 " gives "42", negative), or nothing when
// the text is not white space, at most one sign of the format, digits and white space.
struct PlainInteger {
    bool negative = false;
    std::string digits;  // without leading zeros; "0" for zero
};

std::optional<PlainInteger> ReadPlainInteger(std::u16string_view text, const NumberFormat& format) {
    while (!text.empty() && IsNumberSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsNumberSpace(text.back())) text.remove_suffix(1);
    PlainInteger number;
    if (text.substr(0, format.negativeSign.size()) == format.negativeSign) {
        number.negative = true;
        text.remove_prefix(format.negativeSign.size());
    } else if (text.substr(0, format.positiveSign.size()) == format.positiveSign) {
        text.remove_prefix(format.positiveSign.size());
    }
    if (text.empty()) return std::nullopt;
    for (char16_t c : text) {
        if (!IsDigit(c)) return std::nullopt;
        if (number.digits.empty() && c == u'0') continue;
        number.digits.push_back(static_cast<char>(c));
    }
    if (number.digits.empty()) {
        number.digits = "0";
        number.negative = false;
    }
    return number;
}

// Compares two digit strings without leading zeros as numbers.
int CompareDigits(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string Digits(std::int64_t value) {
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return std::to_string(magnitude);
}

void CheckInteger(std::u16string_view text, const NumberFormat& format, std::int64_t minimum, std::int64_t maximum,
                  const char* accessor) {
    const auto parsed = ParseInteger(text, format, minimum, maximum);
    const auto plain = ReadPlainInteger(text, format);
    const std::string input = std::string(accessor) + " of \"" + Printable(text) + "\"";
    if (!plain) {
        Require(!parsed, "only integer texts read as integers", input);
        return;
    }
    const bool inRange = plain->negative ? CompareDigits(plain->digits, Digits(minimum)) <= 0
                                         : CompareDigits(plain->digits, Digits(maximum)) <= 0;
    Require(parsed.has_value() == inRange, "an integer text reads exactly when it is in range", input);
    if (!parsed) return;
    Require(Digits(*parsed) == plain->digits && (*parsed < 0) == plain->negative,
            "an integer text reads as the number its digits say", input + " read as " + std::to_string(*parsed));
    const auto again = ParseInteger(FormatInteger(*parsed, format.negativeSign), format, minimum, maximum);
    Require(again == parsed, "an integer formats back to a text that reads the same", input);
}

bool SameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A plain ASCII decimal text under the point format ("-12.5e-3"): then the reading must be the
// correctly rounded double, which from_chars gives.
bool IsPlainDecimal(std::u16string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == u'-') ++i;
    std::size_t digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == u'.') {
        ++i;
        while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && IsDigit(text[i])) ++i, ++exponentDigits;
        // Exponents are capped in the reading; beyond that range the reference would differ.
        if (exponentDigits == 0 || exponentDigits > 5) return false;
    }
    return i == text.size();
}

void CheckDouble(std::u16string_view text, const NumberFormat& format, bool pointFormat) {
    const auto parsed = ParseDouble(text, format);
    if (!parsed) return;
    const std::string input = "double of \"" + Printable(text) + "\"";
    const std::u16string formatted = FormatGeneral(*parsed, format);
    const auto again = ParseDouble(formatted, format);
    Require(again.has_value(), "a double formats to a text that reads again", input + " gave " + Printable(formatted));
    // Text out keeps 15 significant digits: the text read back formats the same.
    Require(FormatGeneral(*again, format) == formatted, "a double's text reads back within its 15 digits",
            input + " gave " + Printable(formatted));
    if (std::isnan(*parsed) || std::isinf(*parsed)) Require(SameDouble(*again, *parsed), "symbols read back", input);
    if (pointFormat && IsPlainDecimal(text)) {
        std::string ascii(text.begin(), text.end());
        double reference = 0;
        const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), reference);
        if (error == std::errc()) {
            Require(end == ascii.data() + ascii.size() && *parsed == reference,
                    "a plain decimal reads correctly rounded", input);
        }
    }
}

void CheckBoolean(std::u16string_view text) {
    const auto parsed = ParseBoolean(text);
    if (!parsed) return;
    Require(ParseBoolean(*parsed ? u"True" : u"False") == parsed, "a boolean formats back", Printable(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string text =
        Bridge::Fuzz::TextFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    CheckBoolean(text);
    for (bool point : {true, false}) {
        const NumberFormat format = point ? Bridge::Testing::PointFormat() : Bridge::Testing::CommaFormat();
        CheckInteger(text, format, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                     "integer");
        CheckInteger(text, format, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                     "long");
        CheckDouble(text, format, point);
    }
    return 0;
}
