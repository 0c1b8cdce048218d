#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/access_control.h"
#include "account/access_list.h"
#include "account/directory_path.h"
#include "account/dll_interface.h"
#include "access_entries.h"
#include "outcome.h"
#include "failure.h"
#include "test_doubles.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Failure;
using Bridge::Testing::SeamSwap;
using Bridge::Testing::Take;
using Bridge::User::AccessEntry;
using Bridge::User::AccessList;
using Bridge::User::NameKind;
using Bridge::User::Sid;
using namespace Bridge::Testing;

AccessEntry New() { return Allow(alice, full, both); }

// Kinds the library does not read: object entries (with their flags field and no GUIDs) and a
// callback deny entry with two bytes of application data.
AccessEntry Raw(std::uint8_t type, std::uint8_t flags, const Sid& sid, std::vector<std::uint8_t> extra,
                bool objectFlags) {
    std::vector<std::uint8_t> bytes{type, flags, 0, 0, 0xA9, 0x00, 0x12, 0x00};
    if (objectFlags) bytes.insert(bytes.end(), {0, 0, 0, 0});
    bytes.insert(bytes.end(), sid.begin(), sid.end());
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    bytes[2] = static_cast<std::uint8_t>(bytes.size());
    return AccessEntry(std::move(bytes));
}
const AccessEntry allowObject = Raw(0x05, 0, bob, {}, true);
const AccessEntry denyObject = Raw(0x06, 0, bob, {}, true);
const AccessEntry denyCallback = Raw(0x0A, 0, bob, {0xAB, 0xCD}, false);

using Entries = std::vector<AccessEntry>;

TEST(AccessEntry, AnAllowEntryHasTheListsByteLayout) {
    const std::vector<std::uint8_t> expected{0x00, 0x03, 0x14, 0x00, 0xFF, 0x01, 0x1F, 0x00, 1, 1,
                                             0,    0,    0,    0,    0,    1,    0,    0,    0, 0};
    EXPECT_EQ(Allow(everyone, full, both).Bytes(), expected);
    EXPECT_EQ(Deny(everyone, full, both).Bytes()[0], 0x01);
    EXPECT_TRUE(Allow(everyone, full, both).IsAllowFor(everyone, both));
    EXPECT_FALSE(Allow(everyone, full, both).IsAllowFor(everyone, 0));
    EXPECT_FALSE(Allow(alice, full, both).IsAllowFor(bob, both));
    EXPECT_FALSE(Allow(localSystem, full, both).IsAllowFor(alice, both)) << "a shorter SID";
    EXPECT_FALSE(AccessEntry({0x00, 0x03}).IsAllowFor(alice, both)) << "a truncated entry";
}

struct GrantCase {
    const char* name;
    std::optional<Entries> current;
    Sid account;
    Entries expected;
};

TEST(AccessListGrant, AddsTheNewEntryOnceAfterTheLastExplicitEntryAndMovesNoEntry) {
    const std::vector<GrantCase> cases = {
        // Canonical lists: the new entry's place is its canonical one.
        {"a deny for the account keeps its place ahead of the allow",
         Entries{Deny(alice, 0x50000, 0), Allow(everyone, full, both)},
         alice,
         {Deny(alice, 0x50000, 0), Allow(everyone, full, both), New()}},
        {"explicit allow and inherited entries keep their order",
         Entries{Allow(bob, readOnly, both), Allow(localSystem, full, both), Allow(everyone, readOnly, both | inh),
                 Deny(bob, full, inh), Allow(localSystem, full, both | inh)},
         alice,
         {Allow(bob, readOnly, both), Allow(localSystem, full, both), New(), Allow(everyone, readOnly, both | inh),
          Deny(bob, full, inh), Allow(localSystem, full, both | inh)}},
        {"only inherited entries: the new one comes first",
         Entries{Allow(bob, readOnly, both | inh)},
         alice,
         {New(), Allow(bob, readOnly, both | inh)}},
        {"no list at all keeps everyone's full access", std::nullopt, alice, {Allow(everyone, full, both), New()}},
        {"no list at all, granted to everyone, is one entry", std::nullopt, everyone, {Allow(everyone, full, both)}},
        {"an empty list stays closed to everyone else", Entries{}, alice, {New()}},
        {"an allow of the account with the same inheritance takes the rights",
         Entries{Allow(bob, readOnly, both), Allow(alice, readOnly | 0x10000000, both)},
         alice,
         {Allow(bob, readOnly, both), Allow(alice, full | readOnly | 0x10000000, both)}},
        {"an allow of the account behind a deny takes the rights",
         Entries{Deny(bob, full, 0), Allow(alice, readOnly, both)},
         alice,
         {Deny(bob, full, 0), Allow(alice, full, both)}},
        {"only the first of two equal allow entries takes them",
         Entries{Allow(alice, readOnly, both), Allow(alice, readOnly, both)},
         alice,
         {Allow(alice, full, both), Allow(alice, readOnly, both)}},
        {"an allow of the account with other inheritance stays beside the new one",
         Entries{Allow(alice, readOnly, 0), Allow(alice, full, both | inheritOnly)},
         alice,
         {Allow(alice, readOnly, 0), Allow(alice, full, both | inheritOnly), New()}},
        {"an inherited allow of the account is not merged",
         Entries{Allow(alice, full, both | inh)},
         alice,
         {New(), Allow(alice, full, both | inh)}},
        // Lists out of canonical order: every entry stays where it was, so that each keeps its effect.
        {"an allow ahead of a deny stays ahead of it",
         Entries{Allow(everyone, readOnly, both), Deny(alice, 0x50000, 0), Allow(bob, readOnly, both)},
         alice,
         {Allow(everyone, readOnly, both), Deny(alice, 0x50000, 0), Allow(bob, readOnly, both), New()}},
        {"deny entries behind allow entries and inherited entries ahead of explicit ones stay",
         Entries{Allow(everyone, readOnly, both | inh), Allow(bob, readOnly, 0), Deny(alice, readOnly, 0),
                 Deny(bob, readOnly, inh), Deny(bob, full, both)},
         alice,
         {Allow(everyone, readOnly, both | inh), Allow(bob, readOnly, 0), Deny(alice, readOnly, 0),
          Deny(bob, readOnly, inh), Deny(bob, full, both), New()}},
        {"an allow of the account ahead of a deny does not take the rights past it",
         Entries{Allow(alice, readOnly, both), Deny(alice, 0x50000, 0)},
         alice,
         {Allow(alice, readOnly, both), Deny(alice, 0x50000, 0), New()}},
        {"of two allow entries of the account, the one behind the last deny takes the rights",
         Entries{Allow(alice, readOnly, both), Deny(bob, full, 0), Allow(alice, readOnly, both),
                 Allow(bob, readOnly, both | inh)},
         alice,
         {Allow(alice, readOnly, both), Deny(bob, full, 0), Allow(alice, full, both),
          Allow(bob, readOnly, both | inh)}},
        {"explicit entries behind inherited ones: the new entry follows the last explicit entry",
         Entries{Allow(bob, readOnly, both), Allow(everyone, readOnly, both | inh), Deny(bob, 0x50000, 0),
                 Allow(localSystem, full, both | inh)},
         alice,
         {Allow(bob, readOnly, both), Allow(everyone, readOnly, both | inh), Deny(bob, 0x50000, 0), New(),
          Allow(localSystem, full, both | inh)}},
        {"object and callback entries are copied byte for byte and stay in place",
         Entries{allowObject, denyObject, Allow(bob, readOnly, both), denyCallback},
         alice,
         {allowObject, denyObject, Allow(bob, readOnly, both), denyCallback, New()}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        for (const bool isProtected : {false, true}) {
            const AccessList current{testCase.current, isProtected, 4};
            const AccessList updated = Bridge::User::WithFullControl(current, testCase.account);
            ASSERT_TRUE(updated.entries.has_value());
            EXPECT_EQ(*updated.entries, testCase.expected);
            EXPECT_EQ(updated.isProtected, isProtected);
            EXPECT_EQ(updated.revision, 4);
            int granting = 0;
            for (const auto& entry : *updated.entries) {
                granting += entry.IsAllowFor(testCase.account, both) && (entry.Mask() & full) == full;
            }
            EXPECT_EQ(granting, 1) << "the account's full-control entry is there once";
        }
    }
}

TEST(AccessListGrant, AListWithNoRoomLeftIsRefused) {
    // Entries of 36 bytes: with the 8-byte header, 1819 of them and the new one fill 65528 bytes.
    Entries many(1820, Allow(bob, readOnly, both));
    const AccessList current{many, false, 2};
    EXPECT_THROW(Bridge::User::WithFullControl(current, alice), Failure);
    many.pop_back();
    EXPECT_NO_THROW(Bridge::User::WithFullControl(AccessList{many, false, 2}, alice));
}

// The file system in memory: one directory's list, the names it resolves, and what happened.
class FakeAccessControl final : public Bridge::User::AccessControl {
public:
    std::map<std::u16string, Bridge::User::ResolvedName> names;
    AccessList list{Entries{Deny(alice, 0x50000, 0), Allow(everyone, readOnly, both)}, true, 2};
    bool unreadable = false;
    std::vector<std::string> calls;
    std::vector<std::u16string> opened;
    std::vector<AccessList> written;

    Bridge::User::ResolvedName Resolve(const std::u16string& name) override {
        calls.push_back("resolve");
        const auto found = names.find(name);
        if (found == names.end()) throw Failure(u"No mapping between account names and security IDs was done", 1332);
        return found->second;
    }
    std::unique_ptr<Bridge::User::OpenDirectory> Open(const std::u16string& path) override {
        calls.push_back("open");
        opened.push_back(path);
        if (unreadable) throw Failure(u"The system cannot find the file specified", 2);
        return std::make_unique<Directory>(*this);
    }

private:
    class Directory final : public Bridge::User::OpenDirectory {
    public:
        explicit Directory(FakeAccessControl& owner) : owner_(owner) {}
        AccessList ReadAccessList() override {
            owner_.calls.push_back("read");
            return owner_.list;
        }
        void WriteAccessList(const AccessList& updated) override {
            owner_.calls.push_back("write");
            owner_.written.push_back(updated);
        }
        // An empty directory: the walk below it lists nothing.
        std::optional<Bridge::User::ListedEntry> NextEntry() override {
            owner_.calls.push_back("list");
            return std::nullopt;
        }
        std::unique_ptr<Bridge::User::OpenEntry> OpenListed(const Bridge::User::ListedEntry&) override {
            return nullptr;
        }

    private:
        FakeAccessControl& owner_;
    };
};

struct NameCase {
    std::optional<std::u16string> name;
    const char* message;
    std::vector<std::string> calls;
};

TEST(DirectoryPermission, ANameThatIsNoAccountOrGroupIsAnErrorAndNothingIsWritten) {
    using Bridge::User::DLLInterface;
    const std::vector<std::string> resolved{"resolve"};
    const std::vector<NameCase> cases = {
        {std::nullopt, "The account name is missing", {}},
        {u"", "The account name is missing", {}},
        {u"CURRENT_USER", "No mapping between account names and security IDs was done", resolved},
        {u"BUILTIN", "The name \"BUILTIN\" names a domain, not an account or group", resolved},
        {u"HOST", "The name \"HOST\" names a computer, not an account or group", resolved},
        {u"invalid", "The name \"invalid\" names no account or group", resolved},
        {u"unknown", "The name \"unknown\" names no account or group", resolved},
        {u"deleted", "The name \"deleted\" names no account or group", resolved},
        {u"label", "The name \"label\" names no account or group", resolved},
    };
    FakeAccessControl fake;
    fake.names = {{u"BUILTIN", {MakeSid(5, {32}), NameKind::Domain}},
                  {u"HOST", {MakeSid(5, {21, 1, 2, 3}), NameKind::Computer}},
                  {u"invalid", {bob, NameKind::Invalid}},
                  {u"unknown", {bob, NameKind::Unknown}},
                  {u"deleted", {bob, NameKind::DeletedAccount}},
                  {u"label", {MakeSid(16, {0x3000}), NameKind::Label}}};
    SeamSwap<Bridge::User::AccessControl> swap(fake);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.message);
        fake.calls.clear();
        const auto outcome = Take(DLLInterface::AssignPermissions(testCase.name, u"C:\\data"));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, testCase.message);
        EXPECT_EQ(fake.calls, testCase.calls);
    }
    EXPECT_TRUE(fake.written.empty());
}

TEST(DirectoryPermission, AccountsAndGroupsAreGrantedByTheirSidWithTheListsProtectionKept) {
    using Bridge::User::DLLInterface;
    FakeAccessControl fake;
    fake.names = {{u"alice", {alice, NameKind::User}},
                  {u"Staff", {bob, NameKind::Group}},
                  {u"Administrators", {MakeSid(5, {32, 544}), NameKind::Alias}},
                  {u"Everyone", {everyone, NameKind::WellKnownGroup}}};
    SeamSwap<Bridge::User::AccessControl> swap(fake);
    for (const auto& [name, resolved] : fake.names) {
        SCOPED_TRACE(Narrow(name));
        fake.calls.clear();
        fake.written.clear();
        const auto outcome = Take(DLLInterface::AssignPermissions(name, u"C:\\data"));
        EXPECT_FALSE(outcome.error) << outcome.message;
        EXPECT_EQ(fake.calls, (std::vector<std::string>{"resolve", "open", "read", "write", "read", "list"}));
        EXPECT_EQ(fake.opened.back(), u"C:\\data");
        ASSERT_EQ(fake.written.size(), 1u);
        EXPECT_EQ(fake.written[0], Bridge::User::WithFullControl(fake.list, resolved.sid));
        EXPECT_TRUE(fake.written[0].isProtected);
    }
    fake.calls.clear();
    fake.written.clear();
    fake.unreadable = true;
    const auto missing = Take(DLLInterface::AssignPermissions(u"alice", u"C:\\no\\such"));
    EXPECT_TRUE(missing.error);
    EXPECT_EQ(missing.message, "The system cannot find the file specified");
    EXPECT_TRUE(fake.written.empty());
}

TEST(DirectoryPath, OnlyAFullPathOnALocalDriveIsLocal) {
    using Form = Bridge::User::DirectoryPathForm;
    const struct {
        const char16_t* path;
        Form form;
    } cases[] = {
        {u"C:\\data", Form::Local},
        {u"c:/data/sub", Form::Local},
        {u"C:\\", Form::Local},
        {u"C:\\data\\..\\other", Form::Local},
        {u"\\\\?\\C:\\data", Form::Local},
        {u"", Form::Missing},
        {u".", Form::Relative},
        {u"..\\data", Form::Relative},
        {u"data", Form::Relative},
        {u"C:", Form::Relative},
        {u"C:data", Form::Relative},
        {u"\\data", Form::Relative},
        {u"/data", Form::Relative},
        {u"1:\\data", Form::Relative},
        {u"\\\\server\\share", Form::Remote},
        {u"//server/share/data", Form::Remote},
        {u"\\/server\\share", Form::Remote},
        {u"\\\\?\\UNC\\server\\share", Form::Remote},
        {u"\\\\?\\unc\\server\\share", Form::Remote},
        {u"\\\\.\\C:\\data", Form::Device},
        {u"//./C:/data", Form::Device},
        {u"\\\\.", Form::Device},
        {u"//?/C:/data", Form::Device},
        {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\data", Form::Device},
        {u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\data", Form::Device},
        {u"\\\\?\\C:/data", Form::Device},
        {u"\\??\\C:\\data", Form::Device},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(Bridge::User::FormOf(testCase.path), testCase.form) << Narrow(testCase.path);
    }
}

TEST(DirectoryPath, AReservedDeviceNameAtTheEndIsFoundWhateverItsSpelling) {
    const struct {
        const char16_t* path;
        const char16_t* device;  // none: a name of the file system's
    } cases[] = {
        {u"C:\\sec\\CON", u"CON"},
        {u"c:/data/aux", u"aux"},
        {u"C:\\data\\nul.", u"nul"},
        {u"C:\\data\\CON .log", u"CON"},
        {u"C:\\data\\com1.txt", u"com1"},
        {u"C:\\data\\LPT0", u"LPT0"},
        {u"C:\\data\\COM\u00B9", u"COM\u00B9"},
        {u"C:\\data\\prn:stream", u"prn"},
        {u"C:\\data\\CONOUT$", u"CONOUT$"},
        {u"C:\\data\\CONSOLE", nullptr},
        {u"C:\\data\\COM10", nullptr},
        {u"C:\\data\\xCON", nullptr},
        {u"C:\\CON\\data", nullptr},
        {u"C:\\data\\CON\\", nullptr},
        {u"\\\\?\\C:\\data\\CON", nullptr},
    };
    for (const auto& testCase : cases) {
        const auto device = Bridge::User::ReservedDeviceName(testCase.path);
        if (testCase.device == nullptr) {
            EXPECT_FALSE(device.has_value()) << Narrow(testCase.path);
        } else {
            EXPECT_EQ(device.value_or(u"<none>"), testCase.device) << Narrow(testCase.path);
        }
    }
}

// A path that is no full local path is refused with its reason before a name is resolved or a
// directory opened.
TEST(DirectoryPermission, APathThatIsNoFullLocalPathIsRefusedBeforeAnythingIsOpened) {
    using Bridge::User::DLLInterface;
    const struct {
        std::optional<std::u16string> path;
        const char* message;
    } cases[] = {
        {std::nullopt, "The directory path is missing"},
        {u"", "The directory path is missing"},
        {u".", "The directory path \".\" is relative: give a full path on a drive of this machine, as C:\\data"},
        {u"C:data",
         "The directory path \"C:data\" is relative: give a full path on a drive of this machine, as C:\\data"},
        {u"\\\\server\\share",
         "The directory path \"\\\\server\\share\" names a network share: give a full path on a drive of this machine, "
         "as C:\\data"},
        {u"C:\\sec\\CON",
         "The directory path \"C:\\sec\\CON\" ends in the reserved device name \"CON\", which names a device in every "
         "directory"},
        {u"C:\\sec\\real\\NUL",
         "The directory path \"C:\\sec\\real\\NUL\" ends in the reserved device name \"NUL\", which names a device in "
         "every directory"},
        {u"\\\\?\\GLOBALROOT\\Device\\Null",
         "The directory path \"\\\\?\\GLOBALROOT\\Device\\Null\" is a device path: give a full path on a drive of this "
         "machine, as "
         "C:\\data"},
    };
    FakeAccessControl fake;
    fake.names = {{u"alice", {alice, NameKind::User}}};
    SeamSwap<Bridge::User::AccessControl> swap(fake);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.message);
        const auto outcome = Take(DLLInterface::AssignPermissions(u"alice", testCase.path));
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, testCase.message);
    }
    EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
