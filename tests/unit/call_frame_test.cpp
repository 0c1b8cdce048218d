#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "result/call_frame.h"
#include "result/dll_interface.h"
#include "runtime/elevation.h"
#include "failure.h"
#include "result/results.h"
#include "test_doubles.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Failure;
using Bridge::Result::DLLInterface;
using Bridge::Result::Results;
using Bridge::Result::RunFrame;

TEST(CallFrame, StoresTheValueOfSuccessfulWork) {
    const auto index = RunFrame([] { return std::int32_t{1234}; });
    auto result = Results::Get(index);
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->IsError());
    EXPECT_FALSE(result->GetErrorMessage().has_value());
    EXPECT_EQ(result->GetValueAsInteger(), 1234);
    EXPECT_EQ(Narrow(result->GetValueAsJson()), "1234");
    result->Delete();
}

TEST(CallFrame, WorkWithoutValueLeavesItEmpty) {
    const auto index = RunFrame([] {});
    auto result = Results::Get(index);
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->IsError());
    EXPECT_FALSE(result->GetErrorMessage().has_value());
    EXPECT_EQ(DLLInterface::GetResultErrorCode(index), 0);
    EXPECT_EQ(Narrow(result->GetValueAsJson()), "undefined");
    result->Delete();
}

TEST(CallFrame, EachCallCreatesOneResultWithTheNextIndex) {
    const auto first = RunFrame([] {});
    const auto second = RunFrame([] { throw Failure(u"x", 87); });
    EXPECT_EQ(second, first + 1);
    Results::Remove(first);
    Results::Remove(second);
}

TEST(CallFrame, FailuresBecomeErrorResultsWithAnEmptyValue) {
    struct Case {
        const char* name;
        void (*work)();
        const char* message;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"library failure", [] { throw Failure(u"No child process has the id 42", 87); },
         "No child process has the id 42", 87},
        {"system failure", [] { throw Failure(u"Access is denied", 5); }, "Access is denied", 5},
        // An HRESULT keeps its bits.
        {"management service", [] { throw Failure(u"Management service error 0x80041010", 0x80041010); },
         "Management service error 0x80041010", 0x80041010},
        // A system call that failed without a last error: still never the code of no error.
        {"no code", [] { throw Failure(u"The operation completed successfully", 0); },
         "The operation completed successfully", 1287},
        {"exhausted memory", [] { throw std::bad_alloc(); }, "Not enough memory", 8},
        {"too long for a string", [] { throw std::length_error("basic_string::_M_create"); }, "basic_string::_M_create",
         8},
        {"standard exception", [] { throw std::runtime_error("broken"); }, "broken", 1359},
        {"anything else", [] { throw 7; }, "Unknown failure", 1359},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto index = RunFrame([&] {
            c.work();
            return true;
        });
        auto result = Results::Get(index);
        ASSERT_NE(result, nullptr);
        EXPECT_TRUE(result->IsError());
        ASSERT_TRUE(result->GetErrorMessage().has_value());
        EXPECT_EQ(Narrow(*result->GetErrorMessage()), c.message);
        EXPECT_EQ(result->GetErrorCode(), c.code);
        EXPECT_EQ(DLLInterface::GetResultErrorCode(index), static_cast<std::int32_t>(c.code));
        // The accessors of an empty value: null text, false, 0, 0.0, 0 and "undefined".
        EXPECT_FALSE(result->GetValueAsString().has_value());
        EXPECT_EQ(result->GetValueAsBoolean(), false);
        EXPECT_EQ(result->GetValueAsInteger(), 0);
        EXPECT_EQ(result->GetValueAsDouble(), 0.0);
        EXPECT_EQ(result->GetValueAsLong(), 0);
        EXPECT_EQ(Narrow(result->GetValueAsJson()), "undefined");
        result->Delete();
    }
}

// The host's copy of a text, as plain bytes (the test's texts are ASCII).
char* CopyAscii(std::u16string_view text, std::uint32_t) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    for (std::size_t i = 0; i < text.size(); ++i) copy[i] = static_cast<char>(text[i]);
    copy[text.size()] = '\0';
    return copy;
}

// A careless host may read the next handle before the call that owns it has returned. It must
// meet no half-written value: until the call has stored its outcome, the handle reads as one that
// names no result, though the registry already holds it. (ThreadSanitizer sees the reads of the
// second thread race the frame's store when the accessors read the value of a running call.)
TEST(CallFrame, AResultReadsAsNoneUntilItsCallHasStoredItsOutcome) {
    const std::uint64_t inFlight = RunFrame([] {}) + 1;
    Results::Remove(inFlight - 1);
    const std::u16string stored(200, u'x');
    std::atomic<bool> checked{false};
    std::thread call([&] {
        const auto index = RunFrame([&] {
            while (!checked.load()) std::this_thread::yield();
            return stored;
        });
        EXPECT_EQ(index, inFlight);
    });
    while (!Results::Exists(inFlight)) std::this_thread::yield();
    char* json = DLLInterface::GetResultValueAsJson(inFlight, &CopyAscii, 0);
    EXPECT_EQ(json, nullptr) << json;
    std::free(json);
    EXPECT_FALSE(DLLInterface::ResultIsError(inFlight));
    checked.store(true);
    // Read as the value is stored: nothing, then the whole text, never a part of it.
    char* text = nullptr;
    while ((text = DLLInterface::GetResultValueAsString(inFlight, &CopyAscii, 0)) == nullptr) std::this_thread::yield();
    EXPECT_EQ(std::string(text), std::string(stored.size(), 'x'));
    std::free(text);
    call.join();
    Results::Remove(inFlight);
}

// The same for the host's test and deletion: a record held unstored, as by a call still running,
// is no result to either, and a guessed handle's deletion leaves it to its call. Once stored, both
// see it.
TEST(CallFrame, AResultIsNoneToExistsAndDeleteUntilItsCallHasStoredIt) {
    const auto running = Results::Create();
    ASSERT_TRUE(running);
    const std::uint64_t index = running->GetIndex();
    EXPECT_FALSE(DLLInterface::ResultExists(index));
    DLLInterface::DeleteResult(index);
    EXPECT_TRUE(Results::Exists(index)) << "the deletion of a guessed handle removed a running call's result";

    running->SetValue(std::int32_t{7});
    running->MarkStored();
    EXPECT_TRUE(DLLInterface::ResultExists(index));
    EXPECT_EQ(DLLInterface::GetResultValueAsInteger(index), 7);
    DLLInterface::DeleteResult(index);
    EXPECT_FALSE(Results::Exists(index));
    EXPECT_FALSE(DLLInterface::ResultExists(index));
}

class FakeToken final : public Bridge::Runtime::SecurityToken {
public:
    Bridge::Runtime::TokenFacts facts;
    // When set, the reading throws in place of returning facts, which stands for a token the
    // system refuses to open.
    bool fail = false;
    Bridge::Runtime::TokenFacts ReadCallerToken() override {
        if (fail) throw Failure(u"Access is denied", 5);
        return facts;
    }
};

TEST(Elevation, DecidesFromTheCallersToken) {
    using Group = Bridge::Runtime::TokenFacts::GroupState;
    struct Case {
        const char* name;
        Bridge::Runtime::TokenFacts facts;
        bool elevated;
    };
    const Case cases[] = {
        {"local system, no administrators group", {true, std::nullopt}, true},
        {"elevated administrator", {false, Group{true, false}}, true},
        {"filtered administrator (deny only)", {false, Group{false, true}}, false},
        {"group present but disabled", {false, Group{false, false}}, false},
        {"standard user", {false, std::nullopt}, false},
    };
    FakeToken token;
    // Declared after the token, so it is destroyed first and the fake is still alive for as long
    // as it is swapped in.
    Bridge::Testing::SeamSwap<Bridge::Runtime::SecurityToken> swap(token);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token.facts = c.facts;
        // The decision is checked twice: on the bare facts, then through the export, which gets
        // the same facts from the swapped token.
        EXPECT_EQ(Bridge::Runtime::IsElevated(c.facts), c.elevated);
        auto result = Results::Get(Bridge::Runtime::DLLInterface::IsRunningWithElevatedPermissions());
        ASSERT_NE(result, nullptr);
        EXPECT_FALSE(result->IsError());
        EXPECT_EQ(Narrow(result->GetValueAsJson()), c.elevated ? "true" : "false");
        result->Delete();
    }
}

TEST(Elevation, ATokenThatCannotBeReadFailsTheExportWithItsMessage) {
    FakeToken token;
    token.fail = true;
    Bridge::Testing::SeamSwap<Bridge::Runtime::SecurityToken> swap(token);
    auto result = Results::Get(Bridge::Runtime::DLLInterface::IsRunningWithElevatedPermissions());
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->IsError());
    EXPECT_EQ(Narrow(result->GetErrorMessage().value_or(u"")), "Access is denied");
    result->Delete();
}

}  // namespace
