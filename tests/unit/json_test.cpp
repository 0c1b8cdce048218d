/*
 * Pins the exact JSON text written for numbers, strings, records, lists and dictionaries. Two
 * helpers reach the serializer: Json passes a stored Value through Serialize::From, and Rendered
 * drives a Serializer directly with a type of the caller's choice. The output is not strict JSON,
 * since absent values appear as undefined and non-finite doubles as NaN or Infinity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "json/serializer.h"
#include "test_doubles.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::PriorityClass;
using Bridge::Process::ProcessResult;
using Bridge::Result::Value;
using DeJson::Serialize;
using DeJson::Serializer;

std::string Json(const Value& value) { return Narrow(Serialize::From(value)); }

// Needed for types a test wants to write as they are, such as float, the narrow and unsigned
// integers, a single char16_t or a list of optionals.
template <class T>
std::string Rendered(const T& value) {
    Serializer serializer;
    serializer.SerializeValue(value);
    return Narrow(serializer.GetJson());
}

// Fifteen digits are used when they read back as the same double, otherwise seventeen: 0.1 stays
// 0.1, but 0.1 + 0.2 would shorten to 0.3, a different double, and so gets all 17. Exponents begin
// at 1E+15 upwards and at 1E-05 downwards; 1e14 and 0.0001 are still written out. Negative zero
// loses its sign.
TEST(Json, DoublesUseTheShortestRoundTripOf15Or17Digits) {
    const struct {
        double value;
        const char* json;
    } cases[] = {
        {12.5, "12.5"},
        {1024, "1024"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.33333333333333331"},
        {1e15, "1E+15"},
        {1e14, "100000000000000"},
        {0.00001, "1E-05"},
        {0.0001, "0.0001"},
        {-0.0, "0"},
        {-1.5e-7, "-1.5E-07"},
        {1.7976931348623157e308, "1.7976931348623157E+308"},
        {5e-324, "4.94065645841247E-324"},
        {123456789012345.6, "123456789012345.59"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(Rendered(c.value), c.json) << c.value;
}

// Same scheme with smaller limits: seven digits would turn 16777216 into 16777220, so nine are
// used, and the exponent form already begins at 1E+07.
TEST(Json, FloatsUse7Or9Digits) {
    EXPECT_EQ(Rendered(0.1f), "0.1");
    EXPECT_EQ(Rendered(16777216.0f), "16777216");
    EXPECT_EQ(Rendered(1e7f), "1E+07");
    EXPECT_EQ(Rendered(0.3f + 0.6f), "0.900000036");
}

TEST(Json, IntegersOfEveryWidth) {
    EXPECT_EQ(Rendered(std::int8_t{-128}), "-128");
    EXPECT_EQ(Rendered(std::uint16_t{65535}), "65535");
    EXPECT_EQ(Rendered(std::int32_t{1234}), "1234");
    EXPECT_EQ(Rendered(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(Rendered(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(Json, IntegersStayAsciiUnderARegionalMinusSign) {
    auto format = Bridge::Testing::PointFormat();
    // U+2212 is the typographic minus; if the serializer took its sign from the regional format,
    // this character would show up in the output.
    format.negativeSign.assign(1, u'\u2212');
    Bridge::Testing::RegionalFormatScope scope(format);
    EXPECT_EQ(Json(std::int32_t{-5}), "-5");
}

TEST(Json, ScalarKinds) {
    EXPECT_EQ(Json(Value{}), "undefined");
    EXPECT_EQ(Json(true), "true");
    EXPECT_EQ(Json(false), "false");
    EXPECT_EQ(Json(PriorityClass::High), "\"High\"");
    EXPECT_EQ(Json(U16("1234,5678")), "\"1234,5678\"");
    EXPECT_EQ(Rendered(u'x'), "\"x\"");
    EXPECT_EQ(Rendered(u'"'), "\"\\\"\"");
}

// Everything outside printable ASCII is escaped, with 0x7f counted as outside, and a character
// above U+FFFF becomes two escapes, one for each surrogate. The NUL case passes its length because
// the string would otherwise end at the NUL and be empty.
TEST(Json, StringEscapes) {
    const struct {
        std::u16string text;
        const char* json;
    } cases[] = {
        {u"a\"b\\c", R"("a\"b\\c")"},
        {u"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::u16string(u"\0", 1), R"("\u0000")"},
        {u"\v", R"("\u000b")"},
        {u"\x1f", R"("\u001f")"},
        {u"\x7f", R"("\u007f")"},
        {u"\u00e9", R"("\u00e9")"},
        {u"\U0001F600", R"("\ud83d\ude00")"},
        {u"/ ~", R"("/ ~")"},
        {u"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Json(c.text), c.json);
}

TEST(Json, RecordsWriteTheirPresentFieldsInOrder) {
    ProcessResult full{4242, U16("worker"), U16("C:\\Apps\\worker.exe"), std::vector{U16("--mode"), U16("fast")},
                       U16("C:\\Apps")};
    EXPECT_EQ(Json(full),
              R"({"id":4242,"name":"worker","fileName":"C:\\Apps\\worker.exe","arguments":["--mode","fast"],)"
              R"("workingDirectory":"C:\\Apps"})");
    // A field without a value is left out altogether, unlike an empty one, which is written; the
    // id appears even when it is 0.
    EXPECT_EQ(Json(ProcessResult{4242, U16("worker")}), R"({"id":4242,"name":"worker"})");
    EXPECT_EQ(Json(ProcessResult{}), R"({"id":0})");
    ProcessResult stored{4242, U16("worker"), U16(""), std::vector{U16("")}, U16("")};
    EXPECT_EQ(Json(stored), R"({"id":4242,"name":"worker","fileName":"","arguments":[""],"workingDirectory":""})");
}

TEST(Json, Lists) {
    EXPECT_EQ(Json(std::vector<ProcessResult>{}), "[]");
    EXPECT_EQ(Json(std::vector<ProcessResult>{{1}, {2, U16("b")}}), R"([{"id":1},{"id":2,"name":"b"}])");
    // An absent element is written as undefined, so the elements after it keep their positions.
    EXPECT_EQ(Rendered(std::vector<std::optional<std::int32_t>>{1, std::nullopt, 3}), "[1,undefined,3]");
}

TEST(Json, DictionariesWriteAbsentMembers) {
    // std::map iterates in key order, which fixes the order of the members in the expected text.
    std::map<std::u16string, std::optional<std::int32_t>> members{{u"a", 1}, {u"b", std::nullopt}};
    Serializer serializer;
    serializer.SerializeObjectFromDictionary(members);
    EXPECT_EQ(Narrow(serializer.GetJson()), R"({"a":1,"b":undefined})");
}

}  // namespace
