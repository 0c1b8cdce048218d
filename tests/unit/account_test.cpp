/*
 * Runs account operations through the exported interface against a fake account database swapped
 * in for the real one, then compares the order of calls the fake recorded.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "account/dll_interface.h"
#include "fake_accounts.h"
#include "outcome.h"
#include "test_doubles.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Testing::FakeAccounts;
using Bridge::Testing::SeamSwap;
using Bridge::Testing::Take;

TEST(Accounts, ChangesLookTheAccountUpFirstAndChangeNothingWhenItIsUnknown) {
    using Bridge::User::DLLInterface;
    FakeAccounts fake;
    SeamSwap<Bridge::User::AccountDatabase> accounts(fake);
    EXPECT_FALSE(Take(DLLInterface::CreateUser(u"svc", u"pw")).error);
    EXPECT_EQ(Take(DLLInterface::UserExists(u"svc")).json, "true");
    EXPECT_FALSE(Take(DLLInterface::SetUserPassword(u"svc", u"pw2")).error);
    const auto unknown = Take(DLLInterface::DeleteUser(u"nobody"));
    EXPECT_TRUE(unknown.error);
    EXPECT_EQ(unknown.message, "The user name could not be found");
    EXPECT_TRUE(Take(DLLInterface::SetUserPassword(u"nobody", u"x")).error);
    EXPECT_FALSE(Take(DLLInterface::DeleteUser(u"svc")).error);
    // There is one password and one remove entry although each change was requested twice, so the
    // requests for nobody stopped at the lookup.
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"add", "lookup", "password", "lookup", "lookup", "lookup", "remove"}));
    // An absent user name is accepted here, while the absent password below is an error.
    EXPECT_FALSE(Take(DLLInterface::SetHomeDirectory(std::nullopt, u"C:\\nowhere")).error);
    EXPECT_TRUE(Take(DLLInterface::CreateUser(u"svc", std::nullopt)).error) << "a missing password is not an empty one";
}

}  // namespace
