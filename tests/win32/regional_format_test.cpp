#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <cmath>
#include <limits>

#include "result/number_text.h"
#include "result/regional_format.h"
#include "result/result.h"
#include "text.h"
#include "win32/ansi_text.h"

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
    const auto format = CurrentNumberFormat(0);
    EXPECT_EQ(Narrow(format.decimalSeparator), ".");
    EXPECT_EQ(Narrow(format.groupSeparator), ",");
    EXPECT_EQ(Narrow(format.negativeSign), "-");
    EXPECT_FALSE(format.nanSymbol.empty());
    EXPECT_FALSE(format.positiveInfinity.empty());
    EXPECT_EQ(StoredAsText(12.5), "12.5");
    EXPECT_EQ(TextAsDouble(u"1,234.5"), 1234.5);
}

// Wine's regional infinity is "\u221e", which code page 1252 turns into "8" by best fit: the text
// out of an infinite value read back as the number 8. Whatever the locale's symbols, the texts of
// the infinities and not-a-number read back as what they are once they went out to the host, in
// either text code page; UTF-8 keeps every symbol of the locale.
void ExpectSymbolsSurviveTextOut() {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    for (std::uint32_t codePage : {0u, static_cast<std::uint32_t>(CP_UTF8)}) {
        for (double value : {infinity, -infinity, std::numeric_limits<double>::quiet_NaN()}) {
            SCOPED_TRACE(std::to_string(codePage) + " " + std::to_string(value));
            Result result(0);
            result.SetValue(value);
            char* copy = Bridge::Win32::CopyToTaskMemory(result.GetValueAsString(codePage).value(), codePage);
            const std::string hostText = copy;
            ::CoTaskMemFree(copy);
            const auto backInTheLibrary = Bridge::Win32::FromHostText(hostText.c_str(), codePage).value();
            const auto readBack = Bridge::Result::ParseDouble(backInTheLibrary, CurrentNumberFormat(codePage));
            ASSERT_TRUE(readBack.has_value()) << hostText;
            if (std::isnan(value)) {
                EXPECT_TRUE(std::isnan(*readBack)) << hostText;
            } else {
                EXPECT_EQ(*readBack, value) << hostText;
            }
        }
    }
    wchar_t own[16]{};
    ASSERT_GT(::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SPOSINFINITY, own, 16), 1);
    const auto utf8 = CurrentNumberFormat(CP_UTF8);
    EXPECT_EQ(Narrow(utf8.positiveInfinity), Narrow(std::u16string(reinterpret_cast<const char16_t*>(own))));
    if (::GetACP() == 1252 && utf8.positiveInfinity == u"\u221e") {
        const auto format = CurrentNumberFormat(0);
        EXPECT_EQ(Narrow(format.positiveInfinity), "Infinity");
        EXPECT_EQ(Narrow(format.negativeInfinity), "-Infinity");
    }
}

TEST(UserLocale, InfinityAndNaNReadBackAfterTextOut) { ExpectSymbolsSurviveTextOut(); }

// Run with LANG=de_DE.UTF-8, which makes Wine's user locale German.
TEST(GermanLocale, CommaFormatComesFromTheSystem) {
    const auto format = CurrentNumberFormat(0);
    EXPECT_EQ(Narrow(format.decimalSeparator), ",");
    EXPECT_EQ(Narrow(format.groupSeparator), ".");
    EXPECT_EQ(StoredAsText(12.5), "12,5");
    EXPECT_EQ(StoredAsText(-0.00001), "-1E-05");
    EXPECT_EQ(TextAsDouble(u"1.234,5"), 1234.5);
    Result result(0);
    result.SetValue(12.5);
    EXPECT_EQ(Narrow(result.GetValueAsJson()), "12.5");
}

TEST(GermanLocale, InfinityAndNaNReadBackAfterTextOut) { ExpectSymbolsSurviveTextOut(); }

}  // namespace
