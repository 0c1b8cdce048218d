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
using Bridge::Win32::FromAnsi;
using Bridge::Win32::SecretFromAnsi;
using Bridge::Win32::ToAnsi;
using Bridge::Win32::ToTaskMemory;

TEST(AnsiText, NullTextInIsAbsentAndEmptyTextIsEmpty) {
    EXPECT_FALSE(FromAnsi(nullptr).has_value());
    auto empty = FromAnsi("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(SecretFromAnsi(nullptr).has_value());
    const auto emptySecret = SecretFromAnsi("");
    ASSERT_TRUE(emptySecret.has_value());
    EXPECT_EQ(emptySecret->Size(), 0u);
    EXPECT_EQ(emptySecret->CString()[0], u'\0');
}

TEST(AnsiText, RoundTripsWhatTheCodePageHolds) {
    ASSERT_EQ(::GetACP(), 1252u) << "these cases assume Wine's Western code page";
    EXPECT_EQ(FromAnsi("C:\\Apps\\w\xe9rk.exe"), u"C:\\Apps\\w\u00e9rk.exe");
    EXPECT_EQ(ToAnsi(u"C:\\Apps\\w\u00e9rk.exe"), "C:\\Apps\\w\xe9rk.exe");
    // A password the same way, into its own NUL-terminated buffer.
    const auto secret = SecretFromAnsi("pa\xdf-w\xf6rt");
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(std::u16string(secret->CString(), secret->Size()), u"pa\u00df-w\u00f6rt");
    EXPECT_EQ(secret->CString()[secret->Size()], u'\0');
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
    const std::string ansi = ToAnsi(u"a\u4e2d\U0001F600b");
    EXPECT_EQ(ansi.front(), 'a');
    EXPECT_EQ(ansi.back(), 'b');
    EXPECT_EQ(ansi.find('\0'), std::string::npos);
    EXPECT_NE(ansi.find('?'), std::string::npos) << ansi;
}

TEST(AnsiText, TextOutIsAFreshTaskMemoryCopyOrNull) {
    EXPECT_EQ(ToTaskMemory(std::nullopt), nullptr);
    char* empty = ToTaskMemory(std::u16string());
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    ::CoTaskMemFree(empty);
    char* first = ToTaskMemory(u"worker");
    char* second = ToTaskMemory(u"worker");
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
    char* text = DLLInterface::GetResultValueAsString(result->GetIndex(), &Bridge::Win32::CopyToTaskMemory);
    char* json = DLLInterface::GetResultValueAsJson(result->GetIndex(), &Bridge::Win32::CopyToTaskMemory);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(text, "?\xe9");
    EXPECT_STREQ(json, "\"\\u4e2d\\u00e9\"");
    ::CoTaskMemFree(text);
    ::CoTaskMemFree(json);
    result->Delete();
}

}  // namespace
