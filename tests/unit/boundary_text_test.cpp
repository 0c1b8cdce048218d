#include <gtest/gtest.h>

#include <functional>
#include <cstdlib>
#include <cstring>
#include <new>

#include "account/dll_interface.h"
#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "fake_accounts.h"
#include "fake_child_launcher.h"
#include "outcome.h"
#include "result/call_frame.h"
#include "result/dll_interface.h"
#include "failure.h"
#include "result/host_output.h"
#include "result/results.h"
#include "result/text_argument.h"
#include "result/text_code_page.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Result::SecretArgument;
using Bridge::Result::TextArgument;
using Bridge::Testing::FakeAccounts;
using Bridge::Testing::Take;
using Accounts = Bridge::User::DLLInterface;
using Children = Bridge::Process::ChildProcess::DLLInterface;

// Conversions that fail, of a text and of a password.
template <class Text>
std::optional<Text> TooLong(const char*, std::uint32_t) {
    throw Bridge::Failure(u"Text argument is too long", Bridge::ErrorCode::InvalidParameter);
}
template <class Text>
std::optional<Text> NoMemory(const char*, std::uint32_t) {
    throw std::bad_alloc();
}
std::optional<std::u16string> Ascii(const char* text, std::uint32_t) {
    if (text == nullptr) return std::nullopt;
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Every text argument of every export, once with a conversion that fails: each call is an error
// result with the conversion's message, and nothing of its work is done.
TEST(BoundaryText, AFailedConversionIsTheCallsErrorResultAndNothingIsDone) {
    Bridge::Testing::FakeLauncherScope fake;
    FakeAccounts accounts;
    accounts.users.insert(u"svc");
    Bridge::Testing::SeamSwap<Bridge::User::AccountDatabase> database(accounts);

    const auto started = Take(Children::SpawnChildProcess(u"worker.exe", std::nullopt, std::nullopt));
    ASSERT_FALSE(started.error) << started.message;
    const std::int32_t child = started.integer;
    auto& process = fake.launcher.Last();
    const std::size_t requestsBefore = fake.launcher.Requests().size();

    // The same text as a text argument and as a password argument: each call takes what its slot is.
    struct Argument {
        TextArgument text;
        SecretArgument secret;
        operator const TextArgument&() const { return text; }      // NOLINT: implicit on purpose
        operator const SecretArgument&() const { return secret; }  // NOLINT: implicit on purpose
    };
    using Call = std::function<std::uint64_t(const Argument&)>;
    const Argument good{TextArgument(u"svc"), SecretArgument(u"svc")};
    const struct {
        const char* name;
        Call call;
    } calls[] = {
        {"spawn fileName", [&](auto& bad) { return Children::SpawnChildProcess(bad, good, good); }},
        {"spawn arguments", [&](auto& bad) { return Children::SpawnChildProcess(good, bad, good); }},
        {"spawn workingDirectory", [&](auto& bad) { return Children::SpawnChildProcess(good, good, bad); }},
        {"as user fileName", [&](auto& bad) { return Children::SpawnChildProcessAsUser(bad, good, good, good, good); }},
        {"as user arguments",
         [&](auto& bad) { return Children::SpawnChildProcessAsUser(good, bad, good, good, good); }},
        {"as user directory",
         [&](auto& bad) { return Children::SpawnChildProcessAsUser(good, good, bad, good, good); }},
        {"as user userName", [&](auto& bad) { return Children::SpawnChildProcessAsUser(good, good, good, bad, good); }},
        {"as user password", [&](auto& bad) { return Children::SpawnChildProcessAsUser(good, good, good, good, bad); }},
        {"send input", [&](auto& bad) { return Children::ChildProcessSendInput(child, bad); }},
        {"user exists", [&](auto& bad) { return Accounts::UserExists(bad); }},
        {"password name", [&](auto& bad) { return Accounts::SetUserPassword(bad, good); }},
        {"password password", [&](auto& bad) { return Accounts::SetUserPassword(good, bad); }},
        {"delete name", [&](auto& bad) { return Accounts::DeleteUser(bad); }},
        {"home name", [&](auto& bad) { return Accounts::SetHomeDirectory(bad, good); }},
        {"home directory", [&](auto& bad) { return Accounts::SetHomeDirectory(good, bad); }},
        {"create name", [&](auto& bad) { return Accounts::CreateUser(bad, good); }},
        {"create password", [&](auto& bad) { return Accounts::CreateUser(good, bad); }},
        {"permissions name", [&](auto& bad) { return Accounts::AssignPermissions(bad, good); }},
        {"permissions directory", [&](auto& bad) { return Accounts::AssignPermissions(good, bad); }},
    };
    const struct {
        TextArgument::Converter convert;
        SecretArgument::Converter convertSecret;
        const char* message;
    } failures[] = {
        {&TooLong<std::u16string>, &TooLong<Bridge::SecretText>, "Text argument is too long"},
        {&NoMemory<std::u16string>, &NoMemory<Bridge::SecretText>, "Not enough memory"},
    };
    for (const auto& failure : failures) {
        const Argument bad{TextArgument("text", failure.convert, 0), SecretArgument("text", failure.convertSecret, 0)};
        for (const auto& c : calls) {
            SCOPED_TRACE(std::string(c.name) + ": " + failure.message);
            const auto outcome = Take(c.call(bad));
            EXPECT_TRUE(outcome.error);
            EXPECT_EQ(outcome.message, failure.message);
            EXPECT_EQ(outcome.json, "undefined");
        }
    }
    EXPECT_EQ(fake.launcher.Requests().size(), requestsBefore) << "a start was made";
    EXPECT_TRUE(accounts.calls.empty()) << accounts.calls.front();
    EXPECT_TRUE(process.input.empty()) << "input was written";

    // The same host text, converted, reaches the work.
    const TextArgument converted("status", &Ascii, 0);
    EXPECT_FALSE(Take(Children::ChildProcessSendInput(child, converted)).error);
    EXPECT_EQ(process.input, std::vector<std::u16string>{u"status"});
    EXPECT_FALSE(Take(Children::ChildProcessSendInput(child, TextArgument(nullptr, &Ascii, 0))).error);
    EXPECT_EQ(process.input.back(), u"");

    process.End(0);
    Bridge::Process::ChildProcess::ChildProcesses::Remove(*Bridge::Process::ChildProcess::ChildProcesses::Get(child));
}

// Stores the lines as narrow strings, so that a test can count them and compare their exact
// wording.
class CapturedLines final : public Bridge::Result::HostOutput {
public:
    std::vector<std::string> lines;
    void WriteLine(std::u16string_view line) noexcept override { lines.push_back(Narrow(line)); }
};

char* CopyAscii(std::u16string_view text, std::uint32_t) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < text.size(); ++i) copy[i] = static_cast<char>(text[i]);
    copy[text.size()] = '\0';
    return copy;
}

// A result that could not be created is still a failure to the host.
TEST(BoundaryText, TheHandleOfNoResultReadsAsAnError) {
    using Bridge::Result::DLLInterface;
    EXPECT_TRUE(DLLInterface::ResultIsError(KDWB_NO_RESULT));
    char* message = DLLInterface::GetResultErrorMessage(KDWB_NO_RESULT, &CopyAscii, 0);
    ASSERT_NE(message, nullptr);
    EXPECT_STRNE(message, "");
    std::free(message);
    EXPECT_FALSE(Bridge::Result::Results::Exists(KDWB_NO_RESULT));
}
char* AllocationFails(std::u16string_view, std::uint32_t) { throw std::bad_alloc(); }
char* ConversionFails(std::u16string_view, std::uint32_t) {
    throw Bridge::Failure(u"No mapping for the Unicode character exists in the target multi-byte code page", 1113);
}

// The null pointer of the JSON accessor always comes with its diagnostic line, also when the
// failure comes after the rendering, in the copy for the host.
TEST(BoundaryText, AFailedJsonCopyWritesItsDiagnosticLine) {
    using Bridge::Result::DLLInterface;
    CapturedLines output;
    Bridge::Testing::SeamSwap<Bridge::Result::HostOutput> swap(output);
    auto result = Bridge::Result::Results::Create();
    result->SetValue(12.5);
    result->MarkStored();
    const std::string index = std::to_string(result->GetIndex());
    const struct {
        DLLInterface::TextOut copy;
        const char* line;
    } cases[] = {
        {&AllocationFails, "Not enough memory"},
        {&ConversionFails, "No mapping for the Unicode character exists in the target multi-byte code page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        output.lines.clear();
        EXPECT_EQ(DLLInterface::GetResultValueAsJson(result->GetIndex(), c.copy, 0), nullptr);
        ASSERT_EQ(output.lines.size(), 1u);
        EXPECT_EQ(output.lines[0],
                  std::string(c.line) + " (while copying the JSON text of result " + index + " for the host)");
    }
    // The result is as it was, and a copy that works gives the text and no line.
    output.lines.clear();
    char* json = DLLInterface::GetResultValueAsJson(result->GetIndex(), &CopyAscii, 0);
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(json, "12.5");
    std::free(json);
    EXPECT_TRUE(output.lines.empty());
    // A handle that names no result is no failure of rendering: no line.
    result->Delete();
    EXPECT_EQ(DLLInterface::GetResultValueAsJson(result->GetIndex(), &CopyAscii, 0), nullptr);
    EXPECT_TRUE(output.lines.empty());
}

// The host's choice of the text code page: the one before is stored, and a number other than the
// two code pages is refused with its code and changes nothing.
TEST(BoundaryText, TheTextCodePageIsChosenAndTheOneBeforeIsStored) {
    using Bridge::Result::DLLInterface;
    using Bridge::Result::TextCodePage;
    ASSERT_EQ(TextCodePage(), 0u) << "the default is the ANSI code page";
    struct Restore {
        ~Restore() { Bridge::Result::ChooseTextCodePage(0); }
    } restore;
    const struct {
        std::int32_t codePage;
        bool refused;
        std::int32_t before;
        std::uint32_t after;
    } steps[] = {
        {65001, false, 0, 65001}, {65001, false, 65001, 65001}, {1252, true, 0, 65001},
        {-1, true, 0, 65001},     {0, false, 65001, 0},         {65000, true, 0, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.codePage);
        const std::uint64_t index = DLLInterface::SetTextCodePage(step.codePage);
        auto result = Bridge::Result::Results::Get(index);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->IsError(), step.refused);
        if (step.refused) {
            EXPECT_EQ(DLLInterface::GetResultErrorCode(index), 87);
            EXPECT_EQ(Narrow(result->GetErrorMessage().value_or(u"")),
                      "The text code page " + std::to_string(step.codePage) +
                          " is neither 0 (the ANSI code page) nor 65001 (UTF-8)");
        } else {
            EXPECT_EQ(result->GetValueAsInteger(), step.before);
        }
        EXPECT_EQ(TextCodePage(), step.after);
        result->Delete();
    }
}

}  // namespace
