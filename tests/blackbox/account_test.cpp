#include <gtest/gtest.h>

#include "library.h"

namespace {

// Through the boundary: texts in, the password wiped, nothing of it in any text out.
TEST(AccountExports, AccountsAcrossTheBoundaryKeepThePasswordOut) {
    const char* name = "kdwbboundary";
    const char* password = "Boundary-Marker-Secret-99";
    std::vector<Outcome> outcomes;
    EXPECT_EQ(Take(Dll().operatingSystemUserExists(name)).json, "false");
    EXPECT_EQ(Take(Dll().operatingSystemUserExists(nullptr)).json, "false");
    outcomes.push_back(Take(Dll().createOperatingSystemUser(name, password)));
    EXPECT_FALSE(outcomes.back().error) << outcomes.back().message;
    EXPECT_EQ(Take(Dll().operatingSystemUserExists(name)).json, "true");
    outcomes.push_back(Take(Dll().setOperatingSystemUserPassword(name, password)));
    outcomes.push_back(Take(Dll().setOperatingSystemUserPassword(name, nullptr)));
    EXPECT_TRUE(outcomes.back().error);
    outcomes.push_back(Take(Dll().createOperatingSystemUser("", password)));
    outcomes.push_back(Take(Dll().setOperatingSystemUserHomeDirectory(nullptr, nullptr)));
    EXPECT_FALSE(outcomes.back().error);
    outcomes.push_back(Take(Dll().deleteOperatingSystemUser(name)));
    EXPECT_FALSE(outcomes.back().error) << outcomes.back().message;
    outcomes.push_back(Take(Dll().deleteOperatingSystemUser(name)));
    EXPECT_TRUE(outcomes.back().error);
    outcomes.push_back(Take(Dll().assignOperatingSystemUserPermissions("no-such-account-9f3c", "C:\\")));
    EXPECT_TRUE(outcomes.back().error);
    for (const auto& outcome : outcomes) {
        for (const std::string& text : {outcome.message, outcome.text, outcome.json}) {
            EXPECT_EQ(text.find("Marker-Secret"), std::string::npos) << text;
        }
    }
}

}  // namespace
