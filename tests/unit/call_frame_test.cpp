#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "result/call_frame.h"
#include "runtime/elevation.h"
#include "failure.h"
#include "result/results.h"
#include "test_doubles.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Failure;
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
    EXPECT_EQ(Narrow(result->GetValueAsJson()), "undefined");
    result->Delete();
}

TEST(CallFrame, EachCallCreatesOneResultWithTheNextIndex) {
    const auto first = RunFrame([] {});
    const auto second = RunFrame([] { throw Failure(u"x"); });
    EXPECT_EQ(second, first + 1);
    Results::Remove(first);
    Results::Remove(second);
}

TEST(CallFrame, FailuresBecomeErrorResultsWithAnEmptyValue) {
    struct Case {
        const char* name;
        void (*work)();
        const char* message;
    };
    const Case cases[] = {
        {"library failure", [] { throw Failure(u"No such child process 42"); }, "No such child process 42"},
        {"system failure", [] { throw Failure(u"Access is denied", 5); }, "Access is denied"},
        {"exhausted memory", [] { throw std::bad_alloc(); }, "Not enough memory"},
        {"standard exception", [] { throw std::runtime_error("broken"); }, "broken"},
        {"anything else", [] { throw 7; }, "Unknown failure"},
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

class FakeToken final : public Bridge::Runtime::SecurityToken {
public:
    Bridge::Runtime::TokenFacts facts;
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
    Bridge::Testing::SeamSwap<Bridge::Runtime::SecurityToken> swap(token);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token.facts = c.facts;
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
