#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process/environment_block.h"
#include "child_process/start_options.h"
#include "error_code.h"
#include "failure.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Failure;
using Bridge::Process::PriorityClass;
using Bridge::Process::ChildProcess::EnvironmentEntry;
using Bridge::Process::ChildProcess::MakeEnvironmentBlock;
using Bridge::Process::ChildProcess::ParseStartOptions;
using Bridge::Process::ChildProcess::StartOptions;

TEST(StartOptions, EveryKeyIsRead) {
    const StartOptions options = ParseStartOptions(
        uR"( {"environment": {"PATH": "C:\\bin", "TEMP": null, "\u00e9t\u00e9": "\ud83d\ude00"},
              "inheritEnvironment": false, "killOnHostExit": true, "memoryLimitMb": 512,
              "cpuRatePercent": 25, "maxProcesses": 8, "newProcessGroup": true, "priority": 16384} )");
    ASSERT_EQ(options.environment.size(), 3u);
    EXPECT_EQ(options.environment[0].name, u"PATH");
    EXPECT_EQ(options.environment[0].value, u"C:\\bin");
    EXPECT_EQ(options.environment[1].name, u"TEMP");
    EXPECT_FALSE(options.environment[1].value.has_value());
    EXPECT_EQ(options.environment[2].name, u"\u00e9t\u00e9");
    EXPECT_EQ(options.environment[2].value, u"\U0001F600");
    EXPECT_FALSE(options.inheritEnvironment);
    EXPECT_TRUE(options.killOnHostExit);
    EXPECT_EQ(options.memoryLimitMb, 512u);
    EXPECT_EQ(options.cpuRatePercent, 25u);
    EXPECT_EQ(options.maxProcesses, 8u);
    EXPECT_TRUE(options.newProcessGroup);
    EXPECT_EQ(options.priority, PriorityClass::BelowNormal);
    EXPECT_TRUE(options.SetsEnvironment());
    EXPECT_TRUE(options.LimitsJob());

    const StartOptions none = ParseStartOptions(u"{}");
    EXPECT_TRUE(none.inheritEnvironment);
    EXPECT_FALSE(none.SetsEnvironment() || none.LimitsJob() || none.killOnHostExit || none.newProcessGroup);
    EXPECT_FALSE(none.priority.has_value());
    // The whole environment, empty.
    EXPECT_TRUE(ParseStartOptions(uR"({"inheritEnvironment":false})").SetsEnvironment());
}

std::u16string Repeated(std::u16string_view piece, std::size_t times) {
    std::u16string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// An environment of `count` names: {"environment":{"V0":"","V1":"",...}}.
std::u16string Names(std::size_t count) {
    std::u16string text = u"{\"environment\":{";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += u",";
        text += u"\"V" + U16(std::to_string(i)) + u"\":\"\"";
    }
    return text + u"}}";
}

TEST(StartOptions, EachRefusalNamesWhatItRefusesAndCarriesItsCode) {
    const struct {
        const char* name;
        std::u16string text;
        std::string message;
    } cases[] = {
        {"empty text", u"", "The options are not valid JSON (at byte 1)"},
        {"an array", u"[]", "The options are not a JSON object"},
        {"a number", u"12", "The options are not a JSON object"},
        {"a text", u"\"{}\"", "The options are not a JSON object"},
        {"null", u"null", "The options are not a JSON object"},
        {"not JSON", u"{killOnHostExit: true}", "The options are not valid JSON (at byte 2)"},
        {"text after the object", u"{} {}", "The options are not valid JSON (at byte 4)"},
        {"unknown key", uR"({"killOnHostExit":true,"detached":true})", "The option \"detached\" is unknown"},
        {"a key in another case", uR"({"KillOnHostExit":true})", "The option \"KillOnHostExit\" is unknown"},
        {"a long unknown key", u"{\"" + Repeated(u"k", 500) + u"\":1}",
         "The option \"" + std::string(100, 'k') + "...\" is unknown"},
        {"a key twice", uR"({"priority":32,"priority":64})", "The option priority is given twice"},
        {"a text for a boolean", uR"({"killOnHostExit":"yes"})", "The option killOnHostExit must be true or false"},
        {"a number for a boolean", uR"({"newProcessGroup":1})", "The option newProcessGroup must be true or false"},
        {"null for a boolean", uR"({"inheritEnvironment":null})",
         "The option inheritEnvironment must be true or false"},
        {"memory 0", uR"({"memoryLimitMb":0})", "The option memoryLimitMb must be a whole number from 1 to 2147483647"},
        {"memory below 0", uR"({"memoryLimitMb":-5})",
         "The option memoryLimitMb must be a whole number from 1 to 2147483647"},
        {"memory a fraction", uR"({"memoryLimitMb":1.5})",
         "The option memoryLimitMb must be a whole number from 1 to 2147483647"},
        {"memory past 2^31", uR"({"memoryLimitMb":2147483648})",
         "The option memoryLimitMb must be a whole number from 1 to 2147483647"},
        {"memory past 2^64", uR"({"memoryLimitMb":18446744073709551616})",
         "The option memoryLimitMb must be a whole number from 1 to 2147483647"},
        {"rate 0", uR"({"cpuRatePercent":0})", "The option cpuRatePercent must be a whole number from 1 to 100"},
        {"rate 101", uR"({"cpuRatePercent":101})", "The option cpuRatePercent must be a whole number from 1 to 100"},
        {"processes 0", uR"({"maxProcesses":0})",
         "The option maxProcesses must be a whole number from 1 to 2147483647"},
        {"priority 5", uR"({"priority":5})",
         "The option priority must be the number of a priority class: 64, 16384, 32, 32768, 128 or 256"},
        {"priority by name", uR"({"priority":"High"})",
         "The option priority must be the number of a priority class: 64, 16384, 32, 32768, 128 or 256"},
        {"environment an array", uR"({"environment":["A=1"]})",
         "The option environment must be an object of texts or nulls"},
        {"environment null", uR"({"environment":null})", "The option environment must be an object of texts or nulls"},
        {"a number for a variable", uR"({"environment":{"A":1}})",
         "The environment variable \"A\" must be a text or null"},
        {"deeper than needed", uR"({"environment":{"A":{"B":{"C":"D"}}}})",
         "The environment variable \"A\" must be a text or null"},
        {"an object of options inside", uR"({"killOnHostExit":{"killOnHostExit":true}})",
         "The option killOnHostExit must be true or false"},
        {"a name with =", uR"({"environment":{"A=B":"1"}})",
         "The environment variable name \"A=B\" holds \"=\", which no name may hold"},
        {"a drive's name", uR"({"environment":{"=C:":"C:\\"}})",
         "The environment variable name \"=C:\" holds \"=\", which no name may hold"},
        {"a name with NUL", uR"({"environment":{"A\u0000B":"1"}})",
         "The environment variable name \"A" + std::string(1, '\0') + "B\" holds a NUL character"},
        {"an empty name", uR"({"environment":{"":"1"}})", "The environment holds an empty variable name"},
        // In the block a NUL would end the value there and make the rest a variable of its own.
        {"a value with NUL", uR"({"environment":{"A":"x\u0000PATH=C:\\evil"}})",
         "The value of the environment variable \"A\" holds a NUL character"},
        {"a value too long", u"{\"environment\":{\"A\":\"" + Repeated(u"v", 32768) + u"\"}}",
         "The value of the environment variable \"A\" is longer than 32767 characters"},
        {"a name too long", u"{\"environment\":{\"" + Repeated(u"n", 32768) + u"\":\"\"}}",
         "The environment variable name \"" + std::string(100, 'n') + "...\" is longer than 32767 characters"},
        {"100,000 names", Names(100000), "The options text is longer than 1048576 characters"},
        {"10,001 names", Names(10001), "The environment names more than 10000 variables"},
        {"10 MB of options", u"{\"environment\":{\"A\":\"" + Repeated(u"x", 10 * 1000 * 1000) + u"\"}}",
         "The options text is longer than 1048576 characters"},
        {"10 MB of nesting", Repeated(u"[", 10 * 1000 * 1000), "The options text is longer than 1048576 characters"},
        {"1 MB of nesting", Repeated(u"{\"environment\":", 60000),
         "The environment variable \"environment\" must be a text or null"},
        {"an unpaired surrogate", u"{\"\xD800\":1}", "The option \"?\" is unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ParseStartOptions(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(Narrow(failure.Message()), c.message);
            EXPECT_EQ(failure.Code(), Bridge::ErrorCode::InvalidParameter);
        }
    }
    // At the bounds: 10,000 names fit.
    EXPECT_EQ(ParseStartOptions(Names(10000)).environment.size(), 10000u);
}

// Without case as the system compares names, by upper case ("_" after "Z"): ASCII letters alike, for
// this test.
int CompareWithoutCase(std::u16string_view left, std::u16string_view right) noexcept {
    const auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        if (fold(left[i]) != fold(right[i])) return fold(left[i]) < fold(right[i]) ? -1 : 1;
    }
    return left.size() == right.size() ? 0 : left.size() < right.size() ? -1 : 1;
}

// A block's texts, for comparing.
std::vector<std::string> Texts(const std::u16string& block) {
    std::vector<std::string> texts;
    EXPECT_GE(block.size(), 2u);
    EXPECT_EQ(block.substr(block.size() - 2), std::u16string(2, u'\0')) << "no closing NUL";
    std::size_t at = 0;
    while (at < block.size() && block[at] != u'\0') {
        const auto end = block.find(u'\0', at);
        texts.push_back(Narrow(block.substr(at, end - at)));
        at = end + 1;
    }
    return texts;
}

TEST(EnvironmentBlock, TheBaseIsChangedWithoutCaseAndSortedAsTheProcessCreationExpects) {
    const std::u16string base(u"=C:=C:\\work\0Path=C:\\bin\0windir=C:\\Windows\0TEMP=C:\\t\0Zed=z\0\0", 58);
    const std::vector<EnvironmentEntry> changes = {
        {u"PATH", u"D:\\bin"},  // replaces Path, in the spelling given
        {u"temp", std::nullopt}, {u"added", u"a=b"},
        {u"_first", u""},        {u"GONE", std::nullopt},  // not there: nothing to remove
    };
    EXPECT_EQ(Texts(MakeEnvironmentBlock(base, changes, CompareWithoutCase)),
              (std::vector<std::string>{"=C:=C:\\work", "added=a=b", "PATH=D:\\bin", "windir=C:\\Windows", "Zed=z",
                                        "_first="}));
    // Without a base: the given variables alone; nothing at all is an empty block.
    EXPECT_EQ(Texts(MakeEnvironmentBlock({}, changes, CompareWithoutCase)),
              (std::vector<std::string>{"added=a=b", "PATH=D:\\bin", "_first="}));
    EXPECT_EQ(MakeEnvironmentBlock({}, {}, CompareWithoutCase), std::u16string(2, u'\0'));
    EXPECT_EQ(MakeEnvironmentBlock({}, {{u"A", std::nullopt}}, CompareWithoutCase), std::u16string(2, u'\0'));
}

TEST(EnvironmentBlock, ANameGivenTwiceWithoutCaseIsRefused) {
    try {
        MakeEnvironmentBlock({}, {{u"Path", u"1"}, {u"x", u"2"}, {u"PATH", std::nullopt}}, CompareWithoutCase);
        ADD_FAILURE() << "accepted";
    } catch (const Failure& failure) {
        EXPECT_EQ(Narrow(failure.Message()),
                  "The environment names the variable Path twice (names compare without letter case)");
        EXPECT_EQ(failure.Code(), Bridge::ErrorCode::InvalidParameter);
    }
}

}  // namespace
