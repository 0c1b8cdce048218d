/*
 * Checks elevation twice, first in the facts read from the caller's token, then in the boolean
 * result of the DLL call.
 */
#include <gtest/gtest.h>

#include "runtime/elevation.h"
#include "result/results.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;

// Wine runs every program as an administrator with a full token.
TEST(SecurityToken, TheRealProcessTokenReadsAsElevatedUnderWine) {
    const auto facts = Bridge::Runtime::SecurityTokenSeam::Current().ReadCallerToken();
    EXPECT_FALSE(facts.userIsLocalSystem);
    // Must stop the test here when empty, since the next lines dereference the optional.
    ASSERT_TRUE(facts.administrators.has_value());
    EXPECT_TRUE(facts.administrators->enabled);
    EXPECT_FALSE(facts.administrators->denyOnly);

    auto result = Bridge::Result::Results::Get(Bridge::Runtime::DLLInterface::IsRunningWithElevatedPermissions());
    ASSERT_NE(result, nullptr);
    // EXPECT rather than ASSERT, so that a mismatch still reaches Delete below.
    EXPECT_FALSE(result->IsError());
    EXPECT_EQ(result->GetValueAsBoolean(), true);
    result->Delete();
}

}  // namespace
