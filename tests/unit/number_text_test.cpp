/*
 * Checks conversions between numbers and text: doubles to general format, doubles rounded to
 * integers, and UTF-16 text parsed as booleans, integers and doubles. The format argument decides
 * the decimal mark, so the same value is tried with a point and with a comma. Rounding and parsing
 * report failure by returning no value, which is what EXPECT_FALSE on their results tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "result/number_text.h"
#include "test_doubles.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using namespace Bridge::Result;
using Bridge::Testing::CommaFormat;
using Bridge::Testing::PointFormat;

// The choice of notation follows the rounding to 15 digits: 999999999999999.9 becomes
// 1000000000000000, which needs 16 digits and so prints as 1E+15. The sum 0.1 + 0.2 differs from
// 0.3 only beyond the 15th digit. At the small end 0.0001 is still written out, while 1.5e-5 is
// not.
TEST(GeneralFormat, FifteenDigitsAndScientificOutsideTheRange) {
    const struct {
        double value;
        const char* point;
        const char* comma;
    } cases[] = {
        {12.5, "12.5", "12,5"},
        {0.1 + 0.2, "0.3", "0,3"},
        {1.0 / 3.0, "0.333333333333333", "0,333333333333333"},
        {123456789012345.0, "123456789012345", "123456789012345"},
        {1e15, "1E+15", "1E+15"},
        {1.5e-5, "1.5E-05", "1,5E-05"},
        {0.0001, "0.0001", "0,0001"},
        {-1e100, "-1E+100", "-1E+100"},
        {999999999999999.9, "1E+15", "1E+15"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Narrow(FormatGeneral(c.value, PointFormat())), c.point);
        EXPECT_EQ(Narrow(FormatGeneral(c.value, CommaFormat())), c.comma);
    }
}

// The range applies to the rounded value. 2147483647.5 is a tie that goes to the even 2147483648,
// one too many, whereas -2147483648.5 goes to the even -2147483648 and fits.
TEST(Rounding, HalfToEvenWithinTheRange) {
    EXPECT_EQ(RoundToInt32(0.5), 0);
    EXPECT_EQ(RoundToInt32(1.5), 2);
    EXPECT_EQ(RoundToInt32(-1.5), -2);
    EXPECT_EQ(RoundToInt32(2.4999), 2);
    EXPECT_EQ(RoundToInt32(-2147483648.5), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(RoundToInt32(2147483647.4), std::numeric_limits<std::int32_t>::max());
    EXPECT_FALSE(RoundToInt32(2147483647.5));
    EXPECT_FALSE(RoundToInt32(-2147483648.51));
    EXPECT_EQ(RoundToInt64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    // This is 2^63, one above the largest 64-bit integer. That maximum itself becomes 2^63 when
    // converted to double, so a test for "not greater than the maximum" would let this value
    // through.
    EXPECT_FALSE(RoundToInt64(9223372036854775808.0));
    // NaN compares false with every bound, so it needs a test that does not rely on finding it
    // outside the range.
    EXPECT_FALSE(RoundToInt64(std::numeric_limits<double>::quiet_NaN()));
}

TEST(Parsing, Booleans) {
    EXPECT_EQ(ParseBoolean(u"True"), true);
    EXPECT_EQ(ParseBoolean(u"  fALSE\r\n"), false);
    // The length is given because a view built from the pointer alone would end at the first null
    // character and be empty.
    EXPECT_EQ(ParseBoolean(std::u16string_view(u"\0true\0", 6)), true);
    EXPECT_FALSE(ParseBoolean(u"yes"));
    EXPECT_FALSE(ParseBoolean(u"1"));
    EXPECT_FALSE(ParseBoolean(u"tru e"));
    EXPECT_FALSE(ParseBoolean(u""));
}

TEST(Parsing, Integers) {
    const auto point = PointFormat();
    const auto i32min = std::numeric_limits<std::int32_t>::min();
    const auto i32max = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(ParseInteger(u" +17 ", point, i32min, i32max), 17);
    EXPECT_EQ(ParseInteger(u"-2147483648", point, i32min, i32max), i32min);
    EXPECT_FALSE(ParseInteger(u"2147483648", point, i32min, i32max));
    // The magnitude is one more than the largest positive value, so it cannot be gathered as a
    // positive signed number and negated afterwards.
    EXPECT_EQ(ParseInteger(u"-9223372036854775808", point, INT64_MIN, INT64_MAX), INT64_MIN);
    EXPECT_FALSE(ParseInteger(u"9223372036854775808", point, INT64_MIN, INT64_MAX));
    EXPECT_FALSE(ParseInteger(u"99999999999999999999999", point, INT64_MIN, INT64_MAX));
    EXPECT_EQ(ParseInteger(u"0000000000000000000000000042", point, i32min, i32max), 42);
    // Over 19 digits: a range test made after the multiplication would read these as the small
    // numbers they wrap around to.
    for (const char16_t* outside :
         {u"92233720368547758085", u"18446744073709551620", u"-18446744073709551620", u"-92233720368547758090",
          u"18446744073709551616", u"36893488147419103232", u"8008880880882880800888" /* found by the fuzz target */}) {
        // Modulo 2^64, 18446744073709551620 leaves 4 and 92233720368547758085 leaves 5, which
        // would pass even the 32-bit limits.
        EXPECT_FALSE(ParseInteger(outside, point, INT64_MIN, INT64_MAX)) << Narrow(outside);
        EXPECT_FALSE(ParseInteger(outside, point, i32min, i32max)) << Narrow(outside);
    }
    // Group separators are refused here, though ParseDouble takes them, and so is a fraction of
    // zero as in "1.0".
    for (const char16_t* bad : {u"", u" ", u"-", u"1,000", u"1.0", u"12a", u"1 2", u"0x10"}) {
        EXPECT_FALSE(ParseInteger(bad, point, i32min, i32max)) << Narrow(bad);
    }
}

TEST(Parsing, FloatsInTheRegionalFormat) {
    const auto point = PointFormat();
    const auto comma = CommaFormat();
    EXPECT_EQ(ParseDouble(u" 12.5 ", point), 12.5);
    EXPECT_EQ(ParseDouble(u"12,5", comma), 12.5);
    EXPECT_EQ(ParseDouble(u"1,234,567.25", point), 1234567.25);
    EXPECT_EQ(ParseDouble(u".5", point), 0.5);
    EXPECT_EQ(ParseDouble(u"5.", point), 5.0);
    EXPECT_EQ(ParseDouble(u"-1E-05", point), -1e-5);
    EXPECT_EQ(ParseDouble(u"0.1", point), 0.1);
    // Too large an exponent gives infinity and too small a one gives zero; neither counts as a
    // failure to parse.
    EXPECT_EQ(ParseDouble(u"1e400", point), std::numeric_limits<double>::infinity());
    EXPECT_EQ(ParseDouble(u"1e-400", point), 0.0);
    // NaN is unequal to itself, so the value is taken out and tested instead of compared.
    EXPECT_TRUE(std::isnan(*ParseDouble(u"NaN", point)));
    // The word for infinity comes from the format, and a sign may precede it.
    EXPECT_EQ(ParseDouble(u"+unendlich", comma), std::numeric_limits<double>::infinity());
    // A number needs a digit in its mantissa and, after an "e", one in its exponent. In the point
    // format the comma of ",5" is a group separator with no digit before it.
    for (const char16_t* bad : {u"", u".", u"e5", u"1e", u"1.2.3", u",5", u"abc", u"1 5"}) {
        EXPECT_FALSE(ParseDouble(bad, point)) << Narrow(bad);
    }
}

}  // namespace
