#include <gtest/gtest.h>

#include <aclapi.h>

#include <string>
#include <tuple>
#include <vector>

#include "directory_lists.h"
#include "library.h"

namespace {

using Korvanel::Daemon::Windows::Bridge::Testing::Outcome;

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
    // Windows refuses the empty name; Wine takes it and keeps the account for the rest of the
    // process, where the next run of this test would find it.
    if (!outcomes.back().error) outcomes.push_back(Take(Dll().deleteOperatingSystemUser("")));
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

// Names that stand for no account (the trustee API's own "CURRENT_USER", the built-in domain an
// empty name resolves to, the computer) are refused, and the list reads back exactly as before.
TEST(DirectoryPermissionExport, ANameThatIsNoAccountIsRefusedAndTheListStaysAsItWas) {
    char computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof computer;
    ASSERT_TRUE(::GetComputerNameA(computer, &size));
    struct Case {
        const char* name;
        const char* message;  // exact, or nullptr for any message
    };
    const Case cases[] = {
        {"CURRENT_USER", nullptr},
        {"", "The account name is missing"},
        {nullptr, "The account name is missing"},
        {computer, nullptr},
        {"BUILTIN", "The name \"BUILTIN\" names a domain, not an account or group"},
    };
    const std::string directory = FreshDirectory("refused");
    const ListImage before = ReadList(directory);
    ASSERT_TRUE(before.read);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name != nullptr ? testCase.name : "NULL");
        const Outcome outcome = Take(Dll().assignOperatingSystemUserPermissions(testCase.name, directory.c_str()));
        EXPECT_TRUE(outcome.error);
        EXPECT_FALSE(outcome.message.empty());
        if (testCase.message != nullptr) {
            EXPECT_EQ(outcome.message, testCase.message);
        }
        EXPECT_TRUE(ReadList(directory) == before) << "the list changed";
    }
    ::RemoveDirectoryA(directory.c_str());
}

TEST(DirectoryPermissionExport, ADenyEntryForTheAccountStaysAheadOfItsAllowEntries) {
    const std::string user = CurrentUser();
    std::vector<BYTE> sid = SidOf(user);
    ASSERT_FALSE(sid.empty()) << "the current account resolves";
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD everyoneSize = sizeof everyone;
    ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyoneSize));
    DWORD storage[128];
    auto* acl = reinterpret_cast<PACL>(storage);
    ASSERT_TRUE(::InitializeAcl(acl, sizeof storage, ACL_REVISION));
    // An allow ahead of the deny: the grant must not leave the deny behind an allow of the account.
    ASSERT_TRUE(::AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE, FILE_ALL_ACCESS,
                                        everyone));
    ASSERT_TRUE(::AddAccessDeniedAceEx(acl, ACL_REVISION, 0, FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA, sid.data()));
    const std::string directory = FreshDirectory("deny");
    ASSERT_EQ(::SetNamedSecurityInfoA(const_cast<char*>(directory.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    // (type, mask, flags) of each entry for the account, in list order.
    const auto entriesFor = [&]() {
        std::vector<std::tuple<BYTE, DWORD, BYTE>> entries;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (::GetNamedSecurityInfoA(directory.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
            return entries;
        }
        for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) continue;
            auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // the deny entry has the same layout
            const BYTE type = entry->Header.AceType;
            if ((type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE) &&
                ::EqualSid(&entry->SidStart, sid.data())) {
                entries.emplace_back(type, entry->Mask, entry->Header.AceFlags);
            }
        }
        ::LocalFree(descriptor);
        return entries;
    };
    const auto written = entriesFor();
    if (written.empty() || std::get<0>(written.front()) != ACCESS_DENIED_ACE_TYPE) {
        ::RemoveDirectoryA(directory.c_str());
        GTEST_SKIP() << "this file system keeps no access list: the deny entry written does not read back";
    }
    const Outcome granted = Take(Dll().assignOperatingSystemUserPermissions(user.c_str(), directory.c_str()));
    ASSERT_FALSE(granted.error) << granted.message;
    const auto after = entriesFor();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(),
              std::make_tuple(BYTE{ACCESS_DENIED_ACE_TYPE}, DWORD{FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA}, BYTE{0}));
    int denies = 0, fullControl = 0;
    for (const auto& [type, mask, flags] : after) {
        denies += type == ACCESS_DENIED_ACE_TYPE;
        fullControl +=
            type == ACCESS_ALLOWED_ACE_TYPE && mask == FILE_ALL_ACCESS &&
            (flags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE)) == (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE);
    }
    EXPECT_EQ(denies, 1);
    EXPECT_EQ(fullControl, 1);
    ::RemoveDirectoryA(directory.c_str());
}

}  // namespace
