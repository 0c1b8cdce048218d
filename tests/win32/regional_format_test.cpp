#include <gtest/gtest.h>

#include "result/regional_format.h"
#include "result/result.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Result::CurrentNumberFormat;
using Bridge::Result::Result;

std::string StoredAsText(double value) {
    Result result(0);
    result.SetValue(value);
    return Narrow(result.GetValueAsString().value_or(u"<null>"));
}

double TextAsDouble(const char16_t* text) {
    Result result(0);
    result.SetValue(std::u16string(text));
    return result.GetValueAsDouble().value_or(-1.0);
}

// Wine's default user locale is English (United States).
TEST(UserLocale, EnglishFormatComesFromTheSystem) {
    const auto format = CurrentNumberFormat();
    EXPECT_EQ(Narrow(format.decimalSeparator), ".");
    EXPECT_EQ(Narrow(format.groupSeparator), ",");
    EXPECT_EQ(Narrow(format.negativeSign), "-");
    EXPECT_FALSE(format.nanSymbol.empty());
    EXPECT_FALSE(format.positiveInfinity.empty());
    EXPECT_EQ(StoredAsText(12.5), "12.5");
    EXPECT_EQ(TextAsDouble(u"1,234.5"), 1234.5);
}

// Run with LANG=de_DE.UTF-8, which makes Wine's user locale German.
TEST(GermanLocale, CommaFormatComesFromTheSystem) {
    const auto format = CurrentNumberFormat();
    EXPECT_EQ(Narrow(format.decimalSeparator), ",");
    EXPECT_EQ(Narrow(format.groupSeparator), ".");
    EXPECT_EQ(StoredAsText(12.5), "12,5");
    EXPECT_EQ(StoredAsText(-0.00001), "-1E-05");
    EXPECT_EQ(TextAsDouble(u"1.234,5"), 1234.5);
    Result result(0);
    result.SetValue(12.5);
    EXPECT_EQ(Narrow(result.GetValueAsJson()), "12.5");
}

}  // namespace
