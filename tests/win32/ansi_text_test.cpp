#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <string>

#include "result/dll_interface.h"
#include "failure.h"
#include "result/results.h"
#include "win32/ansi_text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Win32::FromHostText;
using Bridge::Win32::SecretFromHostText;
using Bridge::Win32::ToHostText;
using Bridge::Win32::ToTaskMemory;

// The two text code pages of the boundary: the ANSI code page and UTF-8.
constexpr std::uint32_t ansi = 0, utf8 = CP_UTF8;

TEST(AnsiText, NullTextInIsAbsentAndEmptyTextIsEmpty) {
    for (std::uint32_t codePage : {ansi, utf8}) {
        SCOPED_TRACE(codePage);
        EXPECT_FALSE(FromHostText(nullptr, codePage).has_value());
        auto empty = FromHostText("", codePage);
        ASSERT_TRUE(empty.has_value());
        EXPECT_TRUE(empty->empty());
        EXPECT_FALSE(SecretFromHostText(nullptr, codePage).has_value());
        const auto emptySecret = SecretFromHostText("", codePage);
        ASSERT_TRUE(emptySecret.has_value());
        EXPECT_EQ(emptySecret->Size(), 0u);
        EXPECT_EQ(emptySecret->CString()[0], u'\0');
    }
}

TEST(AnsiText, RoundTripsWhatTheCodePageHolds) {
    ASSERT_EQ(::GetACP(), 1252u) << "these cases assume Wine's Western code page";
    const struct {
        std::uint32_t codePage;
        std::string bytes, password;
        std::u16string text;
    } cases[] = {
        {ansi, "C:\\Apps\\w\xe9rk \x80.exe", "pa\xdf-w\xf6rt", u"C:\\Apps\\w\u00e9rk \u20ac.exe"},
        {utf8, "C:\\Apps\\w\xc3\xa9rk \xe2\x82\xac.exe", "pa\xc3\x9f-w\xc3\xb6rt", u"C:\\Apps\\w\u00e9rk \u20ac.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        EXPECT_EQ(FromHostText(c.bytes.c_str(), c.codePage), c.text);
        EXPECT_EQ(ToHostText(c.text, c.codePage), c.bytes);
        // A password the same way, into its own NUL-terminated buffer.
        const auto secret = SecretFromHostText(c.password.c_str(), c.codePage);
        ASSERT_TRUE(secret.has_value());
        EXPECT_EQ(std::u16string(secret->CString(), secret->Size()), u"pa\u00df-w\u00f6rt");
        EXPECT_EQ(secret->CString()[secret->Size()], u'\0');
    }
}

// UTF-8 text in that is no UTF-8, and text out that is no UTF-16 (a lone surrogate, as a
// process's command line may hold), are replaced character by character, never a failure.
TEST(AnsiText, MalformedTextConvertsToUtf8WithReplacementCharacters) {
    EXPECT_EQ(FromHostText("a\xff\xc3"
                           "b",
                           utf8),
              u"a\ufffd\ufffdb");
    EXPECT_EQ(ToHostText(std::u16string(u"a") + char16_t{0xD800} + u"b", utf8),
              "a\xef\xbf\xbd"
              "b");
}

// Any other code page both ways, and one the system lacks is a failure, never a text.
TEST(AnsiText, OtherCodePagesConvertBothWaysAndAnUnknownOneFails) {
    using Bridge::Win32::FromCodePage;
    using Bridge::Win32::ToCodePage;
    const struct {
        UINT codePage;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {932, "\x93\xfa\x96\x7b abc", u"\u65E5\u672C abc"},
        {CP_UTF8, "w\xc3\xa9rk \xf0\x9f\x98\x80", u"w\u00e9rk \U0001F600"},
        {437, "\x82\x9a", u"\u00e9\u00dc"},
        {1252, "", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        EXPECT_EQ(FromCodePage(c.codePage, c.bytes), c.text);
        EXPECT_EQ(ToCodePage(c.codePage, c.text), c.bytes);
    }
    constexpr UINT noSuchCodePage = 4711;
    ASSERT_FALSE(::IsValidCodePage(noSuchCodePage));
    EXPECT_THROW(FromCodePage(noSuchCodePage, "\xe9"), Bridge::Failure);
    EXPECT_THROW(ToCodePage(noSuchCodePage, u"\u00e9"), Bridge::Failure);
}

TEST(AnsiText, CharactersOutsideTheCodePageAreReplacedInTextOut) {
    const std::string replaced = ToHostText(u"a\u4e2d\U0001F600b", ansi);
    EXPECT_EQ(replaced.front(), 'a');
    EXPECT_EQ(replaced.back(), 'b');
    EXPECT_EQ(replaced.find('\0'), std::string::npos);
    EXPECT_NE(replaced.find('?'), std::string::npos) << replaced;
    // UTF-8 lacks none.
    EXPECT_EQ(ToHostText(u"a\u4e2d\U0001F600b", utf8),
              "a\xe4\xb8\xad\xf0\x9f\x98\x80"
              "b");
}

TEST(AnsiText, TextOutIsAFreshTaskMemoryCopyOrNull) {
    EXPECT_EQ(ToTaskMemory(std::nullopt, ansi), nullptr);
    char* empty = ToTaskMemory(std::u16string(), ansi);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    ::CoTaskMemFree(empty);
    char* first = ToTaskMemory(u"worker", ansi);
    char* second = ToTaskMemory(u"worker", utf8);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "worker");
    ::CoTaskMemFree(first);
    ::CoTaskMemFree(second);
}

TEST(AnsiText, StoredTextOutsideTheCodePageIsReplacedAsTextAndEscapedAsJson) {
    auto result = Bridge::Result::Results::Create();
    result->SetValue(std::u16string(u"\u4e2d\u00e9"));
    result->MarkStored();
    using Bridge::Result::DLLInterface;
    char* text = DLLInterface::GetResultValueAsString(result->GetIndex(), &Bridge::Win32::CopyToTaskMemory, ansi);
    char* json = DLLInterface::GetResultValueAsJson(result->GetIndex(), &Bridge::Win32::CopyToTaskMemory, ansi);
    char* utf8Text = DLLInterface::GetResultValueAsString(result->GetIndex(), &Bridge::Win32::CopyToTaskMemory, utf8);
    char* utf8Json = DLLInterface::GetResultValueAsJson(result->GetIndex(), &Bridge::Win32::CopyToTaskMemory, utf8);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(json, nullptr);
    ASSERT_NE(utf8Text, nullptr);
    ASSERT_NE(utf8Json, nullptr);
    EXPECT_STREQ(text, "?\xe9");
    EXPECT_STREQ(json, "\"\\u4e2d\\u00e9\"");
    EXPECT_STREQ(utf8Text, "\xe4\xb8\xad\xc3\xa9");
    EXPECT_STREQ(utf8Json, json);
    for (char* copy : {text, json, utf8Text, utf8Json}) ::CoTaskMemFree(copy);
    result->Delete();
}

}  // namespace
