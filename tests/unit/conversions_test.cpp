#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "result/result.h"
#include "test_doubles.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::PriorityClass;
using Bridge::Process::ProcessResult;
using Bridge::Result::NumberFormat;
using Bridge::Result::Result;
using Bridge::Result::Value;
using Bridge::Testing::CommaFormat;
using Bridge::Testing::PointFormat;
using Bridge::Testing::RegionalFormatScope;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// A named nullopt converts to any of the optional types in Row, so one word serves every column.
const std::nullopt_t fails = std::nullopt;

// One stored value and what every accessor makes of it; `fails` marks a failed conversion.
struct Row {
    // Doubles as the key by which RowsFor finds the rows it has to adapt, so a rename here must be
    // repeated there.
    const char* name;
    Value value;
    // Narrowed text; empty text is a successful reading and differs from a failed one.
    std::optional<std::string> asString;
    std::optional<bool> asBoolean;
    std::optional<std::int32_t> asInteger;
    std::optional<std::int64_t> asLong;
    std::optional<double> asDouble;
    std::string json;
};

Value Text(std::string_view ascii) { return U16(ascii); }

// Plain comparison would reject NaN against NaN, so two NaNs count as equal here. Zeros compare
// equal whatever their sign, so the negative zero row does not check the sign of the result.
bool SameDouble(std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return (std::isnan(*a) && std::isnan(*b)) || *a == *b;
}

// The accessors take no format argument, so the scope object is what brings the format to them; it
// has to live through the whole loop.
void Check(const std::vector<Row>& rows, const NumberFormat& format) {
    RegionalFormatScope scope(format);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result(0);
        result.SetValue(row.value);
        auto text = result.GetValueAsString();
        EXPECT_EQ(text.has_value(), row.asString.has_value());
        // Both optionals are dereferenced below, so both must hold a value; a mismatch in presence
        // has already been reported by the line above.
        if (text && row.asString) {
            EXPECT_EQ(Narrow(*text), *row.asString);
        }
        EXPECT_EQ(result.GetValueAsBoolean(), row.asBoolean);
        EXPECT_EQ(result.GetValueAsInteger(), row.asInteger);
        EXPECT_EQ(result.GetValueAsLong(), row.asLong);
        // In the failure message a failed conversion prints as -1, so it looks the same there as a
        // real -1.
        EXPECT_TRUE(SameDouble(result.GetValueAsDouble(), row.asDouble))
            << result.GetValueAsDouble().value_or(-1) << " vs " << row.asDouble.value_or(-1);
        // Read after the conversions, so it also shows that they left the stored value fit for
        // output.
        EXPECT_EQ(Narrow(result.GetValueAsJson()), row.json);
    }
}

// The optional fields are present but empty, which is why the JSON expected for this record still
// lists them.
ProcessResult Worker() { return {4242, U16("worker"), U16(""), std::vector{U16("")}, U16("")}; }

// Rows that read the same under every regional format.
std::vector<Row> CommonRows() {
    return {
        {"empty", Value{}, std::nullopt, false, 0, 0, 0.0, "undefined"},
        {"true", true, "True", true, 1, 1, 1.0, "true"},
        {"false", false, "False", false, 0, 0, 0.0, "false"},
        {"integer", std::int32_t{1234}, "1234", true, 1234, 1234, 1234.0, "1234"},
        {"integer zero", std::int32_t{0}, "0", false, 0, 0, 0.0, "0"},
        {"negative integer", std::int32_t{-7}, "-7", true, -7, -7, -7.0, "-7"},
        {"long", std::int64_t{1}, "1", true, 1, 1, 1.0, "1"},
        {"long zero", std::int64_t{0}, "0", false, 0, 0, 0.0, "0"},
        {"long at the int32 edges", std::int64_t{INT32_MIN}, "-2147483648", true, INT32_MIN, INT32_MIN, -2147483648.0,
         "-2147483648"},
        {"long past 32 bits", std::int64_t{2147483648LL}, "2147483648", true, fails, 2147483648LL, 2147483648.0,
         "2147483648"},
        {"long at its top", std::int64_t{INT64_MAX}, "9223372036854775807", true, fails, INT64_MAX,
         9223372036854775807.0, "9223372036854775807"},
        {"float 2.5 rounds to even", 2.5, fails, true, 2, 2, 2.5, "2.5"},
        {"float 3.5 rounds to even", 3.5, fails, true, 4, 4, 3.5, "3.5"},
        {"float -2.5 rounds to even", -2.5, fails, true, -2, -2, -2.5, "-2.5"},
        {"float 1024", 1024.0, "1024", true, 1024, 1024, 1024.0, "1024"},
        {"float zero", 0.0, "0", false, 0, 0, 0.0, "0"},
        {"negative zero", -0.0, "0", false, 0, 0, -0.0, "0"},
        {"float 1e-5", 0.00001, "1E-05", true, 0, 0, 0.00001, "1E-05"},
        {"float 1e15", 1e15, "1E+15", true, fails, 1000000000000000, 1e15, "1E+15"},
        {"int32 upper edge", 2147483647.5, fails, true, fails, 2147483648, 2147483647.5, "2147483647.5"},
        {"int32 lower edge", -2147483648.5, fails, true, -2147483647 - 1, -2147483648LL, -2147483648.5,
         "-2147483648.5"},
        {"beyond int64", 1e19, "1E+19", true, fails, fails, 1e19, "1E+19"},
        {"not a number", nan, fails, true, fails, fails, nan, "NaN"},
        {"infinity", inf, fails, true, fails, fails, inf, "Infinity"},
        {"empty text", Text(""), "", fails, fails, fails, fails, "\"\""},
        {"true text", Text(" tRuE \t"), " tRuE \t", true, fails, fails, fails, "\" tRuE \\t\""},
        {"false text with NULs", Value(std::u16string(u"\0False\0", 7)), std::string("\0False\0", 7), false, fails,
         fails, fails, "\"\\u0000False\\u0000\""},
        {"integer text", Text(" -42 "), " -42 ", fails, -42, -42, -42.0, "\" -42 \""},
        {"integer text out of 32 bits", Text("3000000000"), "3000000000", fails, fails, 3000000000LL, 3e9,
         "\"3000000000\""},
        // Over 19 digits: a range test made after the multiplication would read them as 5 and 4.
        {"integer text over 2^63", Text("92233720368547758085"), "92233720368547758085", fails, fails, fails,
         92233720368547758085.0, "\"92233720368547758085\""},
        {"integer text over 2^64", Text("18446744073709551620"), "18446744073709551620", fails, fails, fails,
         18446744073709551620.0, "\"18446744073709551620\""},
        {"id list of two", Text("1234,5678"), "1234,5678", fails, fails, fails, std::nullopt, "\"1234,5678\""},
        {"id list of one", Text("1234"), "1234", fails, 1234, 1234, 1234.0, "\"1234\""},
        {"word", Text("abc"), "abc", fails, fails, fails, fails, "\"abc\""},
        {"priority", PriorityClass::High, "High", true, 128, 128, 128.0, "\"High\""},
        {"priority idle", PriorityClass::Idle, "Idle", true, 64, 64, 64.0, "\"Idle\""},
        {"record", Worker(), "Korvanel.Daemon.Windows.Bridge.Process.ProcessResult", fails, fails, fails, fails,
         R"({"id":4242,"name":"worker","fileName":"","arguments":[""],"workingDirectory":""})"},
        {"list", std::vector<ProcessResult>{}, "Korvanel.Daemon.Windows.Bridge.Process.ProcessResult[]", fails, fails,
         fails, fails, "[]"},
    };
}

// Fixes up the rows whose text depends on the format, then adds the format's own rows.
std::vector<Row> RowsFor(bool comma) {
    // Rows are matched by name, so a format-dependent row whose name no longer matches keeps its
    // placeholder and then fails in Check.
    auto rows = CommonRows();
    for (Row& row : rows) {
        const std::string name = row.name;
        if (name == "float 2.5 rounds to even") row.asString = comma ? "2,5" : "2.5";
        if (name == "float 3.5 rounds to even") row.asString = comma ? "3,5" : "3.5";
        if (name == "float -2.5 rounds to even") row.asString = comma ? "-2,5" : "-2.5";
        if (name == "int32 upper edge") row.asString = comma ? "2147483647,5" : "2147483647.5";
        if (name == "int32 lower edge") row.asString = comma ? "-2147483648,5" : "-2147483648.5";
        if (name == "not a number") row.asString = comma ? "n. def." : "NaN";
        if (name == "infinity") row.asString = comma ? "+unendlich" : "Infinity";
        if (name == "float 1e-5") row.asString = "1E-05";
        // "," groups digits under the point format and separates the fraction under the comma one.
        if (name == "id list of two") row.asDouble = comma ? 1234.5678 : 12345678.0;
    }
    // The text reading of a double keeps 15 digits, so 0.1 + 0.2 reads as 0,3 or 0.3, while its
    // JSON needs 17 digits to give the same double back and always has a point.
    if (comma) {
        rows.push_back({"12.5", 12.5, "12,5", true, 12, 12, 12.5, "12.5"});
        rows.push_back({"0.1 + 0.2", 0.1 + 0.2, "0,3", true, 0, 0, 0.1 + 0.2, "0.30000000000000004"});
        rows.push_back({"grouped text", Text("-1.234,5"), "-1.234,5", fails, fails, fails, -1234.5, "\"-1.234,5\""});
        rows.push_back({"nan text", Text("n. def."), "n. def.", fails, fails, fails, nan, "\"n. def.\""});
        // The point groups digits under this format and is skipped, so the text reads as 15e3, or
        // 15000, and not as 1500.
        rows.push_back({"point text", Text("1.5e3"), "1.5e3", fails, fails, fails, 15e3, "\"1.5e3\""});
    } else {
        rows.push_back({"12.5", 12.5, "12.5", true, 12, 12, 12.5, "12.5"});
        rows.push_back({"0.1 + 0.2", 0.1 + 0.2, "0.3", true, 0, 0, 0.1 + 0.2, "0.30000000000000004"});
        rows.push_back({"grouped text", Text("-1,234.5"), "-1,234.5", fails, fails, fails, -1234.5, "\"-1,234.5\""});
        rows.push_back({"nan text", Text("NaN"), "NaN", fails, fails, fails, nan, "\"NaN\""});
        // Surrounding spaces are accepted, but an exponent is not taken by the integer
        // conversions, even though 1500 is a whole number.
        rows.push_back({"exponent text", Text(" 1.5e3 "), " 1.5e3 ", fails, fails, fails, 1500.0, "\" 1.5e3 \""});
        rows.push_back({"infinity text", Text("-Infinity"), "-Infinity", fails, fails, fails, -inf, "\"-Infinity\""});
    }
    return rows;
}

TEST(Conversions, EveryStoredKindUnderAPointFormat) { Check(RowsFor(false), PointFormat()); }

TEST(Conversions, EveryStoredKindUnderACommaFormat) { Check(RowsFor(true), CommaFormat()); }

// std::get throws if the variant holds another kind, so the last line checks both that the record
// is still stored and that its contents are unchanged.
TEST(Conversions, AFailedConversionLeavesTheResultAsItWas) {
    Result result(0);
    result.SetValue(Worker());
    EXPECT_FALSE(result.GetValueAsInteger());
    EXPECT_FALSE(result.GetValueAsBoolean());
    EXPECT_EQ(*std::get<Bridge::Result::Boxed<ProcessResult>>(result.GetValue()), Worker());
}

}  // namespace
