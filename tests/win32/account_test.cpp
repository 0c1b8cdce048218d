#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/access_control.h"
#include "account/dll_interface.h"
#include "outcome.h"
#include "failure.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Testing::Outcome;
using Bridge::Testing::Take;
using Bridge::User::DLLInterface;

// Used as a password below. The leak check searches for the prefix "Marker-Secret", which the
// second password also contains, so one search covers both.
const char16_t* const marker = u"Marker-Secret-4711";

// Wine's account store lives in this one process; every account test runs in it.
TEST(LocalAccounts, ExistsCreatePasswordDeleteAndTheirErrors) {
    // The last letter comes from the process id: 4242 % 26 is 4, which gives 'e' and the name
    // "kdwbteste".
    const std::u16string name =
        u"kdwb" + std::u16string(u"test") + std::u16string(1, static_cast<char16_t>(u'a' + GetCurrentProcessId() % 26));
    // "Administrators" does exist, but as a group. The answer must be a plain false without an
    // error, just as for a name that nobody has.
    for (const char16_t* absent : {u"no-such-account-9f3c", u"Administrators"}) {
        const auto outcome = Take(DLLInterface::UserExists(absent));
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(outcome.json, "false") << Narrow(absent);
    }
    // Collects the outcomes of the calls that change something, failed ones included, so that the
    // loop at the end can search their texts for the password.
    std::vector<Outcome> outcomes;
    outcomes.push_back(Take(DLLInterface::CreateUser(name, marker)));
    EXPECT_FALSE(outcomes.back().error) << outcomes.back().message;
    EXPECT_EQ(Take(DLLInterface::UserExists(name)).json, "true");
    // Wine has no password change for its accounts; the library refuses rather than crash.
    outcomes.push_back(Take(DLLInterface::SetUserPassword(name, u"Another-Marker-Secret-4711")));
    EXPECT_TRUE(outcomes.back().error);
    EXPECT_FALSE(outcomes.back().message.empty());
    // (A taken name is refused by Windows; Wine's store takes it twice, so that case is tested
    // through the account double.)
    outcomes.push_back(Take(DLLInterface::DeleteUser(name)));
    EXPECT_FALSE(outcomes.back().error) << outcomes.back().message;
    EXPECT_EQ(Take(DLLInterface::UserExists(name)).json, "false");
    // The account is gone by now, so a second delete and a password change must both report an
    // error.
    outcomes.push_back(Take(DLLInterface::DeleteUser(name)));
    EXPECT_TRUE(outcomes.back().error);
    EXPECT_FALSE(outcomes.back().message.empty());
    outcomes.push_back(Take(DLLInterface::SetUserPassword(name, marker)));
    EXPECT_TRUE(outcomes.back().error);
    // This outcome is not asserted, because it is here for the leak check: a refused creation also
    // had the password in hand.
    outcomes.push_back(Take(DLLInterface::CreateUser(u"", marker)));
    // By this point neither the account nor the directory exists, and the call is still expected
    // to succeed.
    outcomes.push_back(Take(DLLInterface::SetHomeDirectory(name, u"C:\\no\\such\\dir")));
    EXPECT_FALSE(outcomes.back().error);
    outcomes.push_back(Take(DLLInterface::AssignPermissions(name, u"C:\\")));
    // The password reaches no text that the host can read.
    for (const auto& outcome : outcomes) {
        // Searches every string the outcome carries, since a password could slip into a result as
        // easily as into an error message.
        for (const std::string& text : {outcome.message, outcome.text, outcome.json}) {
            EXPECT_EQ(text.find("Marker-Secret"), std::string::npos) << text;
        }
    }
}

std::wstring CurrentUser() {
    wchar_t name[256];
    DWORD size = 256;
    ::GetUserNameW(name, &size);
    return std::wstring(name);
}

// Asks twice: the first call has no buffers and just stores the needed sizes, the second fills
// them. An unknown name gives an empty vector. The buffer keeps the size that was asked for, which
// may exceed the SID itself, so trim it with GetLengthSid before comparing bytes.
std::vector<unsigned char> SidOf(const std::wstring& account) {
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    ::LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    std::vector<unsigned char> sid(sidSize);
    std::wstring domain(domainSize, L'\0');
    if (!::LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
        return {};
    return sid;
}

// The allow entries of `path` for `sid`: (mask, flags) pairs.
std::vector<std::pair<DWORD, BYTE>> EntriesFor(const std::wstring& path, std::vector<unsigned char>& sid) {
    std::vector<std::pair<DWORD, BYTE>> entries;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // `dacl` points into `descriptor`, so the descriptor is freed after the loop and the list is
    // never freed by itself. A failed read returns no entries, the same as a list without a match.
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return entries;
    }
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The type has to be checked before SidStart is used, because other entry types can lay
        // out their fields differently.
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        // The SID is stored inline in the entry; SidStart is merely its first four bytes, hence
        // the address.
        if (::EqualSid(&allowed->SidStart, sid.data())) entries.emplace_back(allowed->Mask, allowed->Header.AceFlags);
    }
    ::LocalFree(descriptor);
    return entries;
}

// GetTempPathW ends its result with a backslash, so the name is appended directly. Process id and
// tick count keep runs apart. The caller removes the directory and must empty it first, as
// RemoveDirectoryW refuses one with contents.
std::wstring FreshDirectory() {
    wchar_t base[MAX_PATH];
    ::GetTempPathW(MAX_PATH, base);
    const std::wstring directory = std::wstring(base) + L"kdwb-acl-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(::GetTickCount64());
    ::CreateDirectoryW(directory.c_str(), nullptr);
    return directory;
}

// The entry reaches what the directory holds: what is made afterwards inherits it, and what was
// there before gets it from the write through the directory's handle, which the system propagates
// as it does a write by name.
TEST(DirectoryPermissions, FullControlIsGrantedAndInherited) {
    const std::wstring user = CurrentUser();
    auto sid = SidOf(user);
    ASSERT_FALSE(sid.empty()) << "Wine resolves the current user";
    const std::wstring directory = FreshDirectory();
    // Both are made before the grant, to show that it reaches existing children as well as later
    // ones.
    const std::wstring earlierFile = directory + L"\\earlier.txt", earlierDirectory = directory + L"\\earlier";
    HANDLE created = ::CreateFileW(earlierFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    ::CloseHandle(created);
    ASSERT_TRUE(::CreateDirectoryW(earlierDirectory.c_str(), nullptr));
    const auto granted = Take(DLLInterface::AssignPermissions(U16(user), U16(directory)));
    ASSERT_FALSE(granted.error) << granted.message;
    const auto entries = EntriesFor(directory, sid);
    bool found = false;
    for (const auto& [mask, flags] : entries) {
        // Object inherit is 1 and container inherit is 2, so both together give 3. Flags of 0x13
        // still match, since the inherited bit is masked away; flags of 2 do not, as files would
        // be left out.
        found = found || (mask == 0x1F01FF && (flags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE)) == 3);
    }
    EXPECT_TRUE(found) << "no full-control entry with container and object inheritance";
    const std::wstring file = directory + L"\\later.txt";
    created = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    ::CloseHandle(created);
    // Requires the inherited flag as well as the mask, so an entry set directly on the child would
    // not count.
    const auto inherits = [&](const std::wstring& path) {
        bool inherited = false;
        for (const auto& [mask, flags] : EntriesFor(path, sid))
            inherited = inherited || (mask == 0x1F01FF && (flags & INHERITED_ACE));
        return inherited;
    };
    // Wine gives files and directories no inherited entries at all; Windows must.
    const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    // Wine's ntdll exports wine_get_version and that of Windows does not, which tells the two
    // apart. The check of the directory's own entry above runs on both.
    if (!wine) {
        EXPECT_TRUE(inherits(file)) << "the file created afterwards has no inherited entry";
        EXPECT_TRUE(inherits(earlierFile)) << "the file that was there before has no inherited entry";
        EXPECT_TRUE(inherits(earlierDirectory)) << "the directory that was there before has no inherited entry";
    }
    ::DeleteFileW(file.c_str());
    ::DeleteFileW(earlierFile.c_str());
    ::RemoveDirectoryW(earlierDirectory.c_str());
    ::RemoveDirectoryW(directory.c_str());
}

TEST(DirectoryPermissions, AnUnknownNameOrAMissingDirectoryChangesNothing) {
    const std::wstring user = CurrentUser();
    auto sid = SidOf(user);
    const std::wstring directory = FreshDirectory();
    // Taken before the failing call and compared afterwards, order included. It covers the current
    // user's allow entries.
    const auto before = EntriesFor(directory, sid);
    const auto unknown = Take(DLLInterface::AssignPermissions(u"no-such-account-9f3c", U16(directory)));
    EXPECT_TRUE(unknown.error);
    EXPECT_FALSE(unknown.message.empty());
    EXPECT_EQ(EntriesFor(directory, sid), before);
    // Here the user is valid and the directory is missing, the reverse of the case above, so each
    // call has a single reason to fail.
    const auto missing = Take(DLLInterface::AssignPermissions(U16(user), u"C:\\no\\such\\directory"));
    EXPECT_TRUE(missing.error);
    EXPECT_FALSE(missing.message.empty());
    ::RemoveDirectoryW(directory.c_str());
}

// The real name lookup, each name's kind as the platform reports it.
TEST(AccessControlPlatform, ResolvesNamesToTheirSidAndKind) {
    using Bridge::User::NameKind;
    auto& control = Bridge::User::AccessControlSeam::Platform();
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(::GetComputerNameW(computer, &size));
    const std::wstring user = CurrentUser();
    const struct {
        std::wstring name;
        NameKind kind;
    } cases[] = {
        {user, NameKind::User},         {L"Administrators", NameKind::Alias}, {L"Everyone", NameKind::WellKnownGroup},
        {L"BUILTIN", NameKind::Domain}, {computer, NameKind::Domain},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(Narrow(U16(testCase.name)));
        const auto resolved = control.Resolve(U16(testCase.name));
        EXPECT_EQ(resolved.kind, testCase.kind);
        std::vector<unsigned char> expected = SidOf(testCase.name);
        ASSERT_FALSE(expected.empty());
        expected.resize(::GetLengthSid(expected.data()));
        EXPECT_EQ(resolved.sid, expected);
    }
    try {
        control.Resolve(u"CURRENT_USER");
        ADD_FAILURE() << "the trustee API's own name resolved";
    } catch (const Bridge::Failure& failure) {
        EXPECT_EQ(failure.Code(), static_cast<std::uint32_t>(ERROR_NONE_MAPPED));
        EXPECT_FALSE(failure.Message().empty());
    }
}

// A list read and written back unchanged through the opened directory reads back the same.
TEST(AccessControlPlatform, AListWrittenBackUnchangedReadsBackTheSame) {
    auto& control = Bridge::User::AccessControlSeam::Platform();
    const std::wstring directory = FreshDirectory();
    const auto opened = control.Open(U16(directory));
    const auto before = opened->ReadAccessList();
    // Has to stop the test, because the next line dereferences the optional.
    ASSERT_TRUE(before.entries.has_value());
    EXPECT_FALSE(before.entries->empty());
    opened->WriteAccessList(before);
    EXPECT_EQ(opened->ReadAccessList(), before);
    // A second opening reads the list afresh, so the match cannot come from something the first
    // object remembers.
    EXPECT_EQ(control.Open(U16(directory))->ReadAccessList(), before);
    // The missing directory must be reported by Open itself, not by a later read.
    EXPECT_THROW(control.Open(u"C:\\no\\such\\directory"), Bridge::Failure);
    ::RemoveDirectoryW(directory.c_str());
}

// The opened directory is the one read and written, whatever its path names by then: a rename
// of another directory onto the path between the opening and the write reaches nothing else.
TEST(AccessControlPlatform, TheOpenedDirectoryIsReadAndWrittenAfterItsPathNamesAnother) {
    using Bridge::User::AccessEntry;
    using Bridge::User::AccessList;
    auto& control = Bridge::User::AccessControlSeam::Platform();
    const auto user = control.Resolve(U16(CurrentUser())).sid;
    const auto everyone = Bridge::User::EveryoneSid();
    constexpr std::uint8_t both = AccessEntry::containerInherit | AccessEntry::objectInherit;
    const std::wstring root = FreshDirectory();
    const std::wstring path = root + L"\\path", parked = root + L"\\parked", other = root + L"\\other";
    ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(other.c_str(), nullptr));
    // Lists that differ also where Wine keeps them (its Unix mode bits): everyone may read A, and
    // write to B.
    const auto listOf = [&](std::uint32_t everyoneMask) {
        // The current user keeps full control in both lists; the mask for everyone is the sole
        // difference between them.
        return AccessList{std::vector<AccessEntry>{AccessEntry::Allow(user, AccessEntry::fullControl, both),
                                                   AccessEntry::Allow(everyone, everyoneMask, both)},
                          true, 2};
    };
    control.Open(U16(path))->WriteAccessList(listOf(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE));
    control.Open(U16(other))->WriteAccessList(listOf(FILE_ALL_ACCESS));

    // Must come before the renames and stay open across them. The moves below therefore also need
    // an opening that lets the directory be renamed.
    const auto opened = control.Open(U16(path));  // A
    const AccessList listA = opened->ReadAccessList();
    ASSERT_TRUE(::MoveFileW(path.c_str(), parked.c_str()));
    ASSERT_TRUE(::MoveFileW(other.c_str(), path.c_str()));  // the path names B now
    const AccessList listB = control.Open(U16(path))->ReadAccessList();
    // Were the lists equal, the checks below would pass whichever directory was read or written.
    ASSERT_NE(listA, listB);
    EXPECT_EQ(opened->ReadAccessList(), listA) << "read from the directory that the path names now";
    opened->WriteAccessList(listB);
    // A now lies at `parked`. Had the write followed the path, it would have landed on B, and A
    // would still show listA here.
    EXPECT_EQ(control.Open(U16(parked))->ReadAccessList(), listB) << "the opened directory was not written";

    ::RemoveDirectoryW(path.c_str());
    ::RemoveDirectoryW(parked.c_str());
    ::RemoveDirectoryW(root.c_str());
}

// The real listing and openings below a granted directory: every entry once, however many pieces
// the listing takes, with its kind and names as its opening reads them; an opening relative to a
// directory that was moved meanwhile reaches that directory's own entry, and its list is written
// there exactly as given.
TEST(AccessControlPlatform, EntriesAreListedAndOpenedThroughTheOpenedDirectory) {
    using Bridge::User::AccessEntry;
    using Bridge::User::AccessList;
    using Bridge::User::ListedEntry;
    auto& control = Bridge::User::AccessControlSeam::Platform();
    const std::wstring root = FreshDirectory();
    const std::wstring sub = root + L"\\sub", moved = root + L"\\moved", file = root + L"\\file.txt";
    const auto make = [](const std::wstring& path) {
        HANDLE created = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (created != INVALID_HANDLE_VALUE) ::CloseHandle(created);
        return created != INVALID_HANDLE_VALUE;
    };
    ASSERT_TRUE(::CreateDirectoryW(sub.c_str(), nullptr));
    ASSERT_TRUE(make(sub + L"\\inner.txt"));
    ASSERT_TRUE(make(file));
    ASSERT_TRUE(::CreateHardLinkW((root + L"\\second.txt").c_str(), file.c_str(), nullptr));
    // Enough long names that the listing of `sub` takes several pieces.
    const std::wstring padding(200, L'n');
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(make(sub + L"\\" + padding + std::to_wstring(i)));

    const auto opened = control.Open(U16(root));
    std::map<std::u16string, ListedEntry> listed;
    while (const auto entry = opened->NextEntry()) EXPECT_TRUE(listed.emplace(entry->name, *entry).second);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed.at(u"sub").isDirectory);
    EXPECT_FALSE(listed.at(u"file.txt").isDirectory || listed.at(u"file.txt").isReparsePoint);
    const auto second = opened->OpenListed(listed.at(u"second.txt"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Facts().links, 2u) << "a file with two names";
    EXPECT_FALSE(second->Facts().isDirectory);
    EXPECT_EQ(opened->OpenListed(ListedEntry{u"gone.txt", false, false}), nullptr);
    // A name that names the other kind by the time it is opened is opened as what it is.
    const auto asDirectory = opened->OpenListed(ListedEntry{u"file.txt", true, false});
    ASSERT_NE(asDirectory, nullptr);
    EXPECT_FALSE(asDirectory->Facts().isDirectory);

    const auto directory = opened->OpenListed(listed.at(u"sub"));
    ASSERT_NE(directory, nullptr);
    const auto facts = directory->Facts();
    EXPECT_TRUE(facts.isDirectory);
    EXPECT_FALSE(facts.isReparsePoint);
    ASSERT_TRUE(::MoveFileW(sub.c_str(), moved.c_str()));
    ASSERT_TRUE(::CreateDirectoryW(sub.c_str(), nullptr));  // another directory at the old path
    ASSERT_TRUE(make(sub + L"\\inner.txt"));
    int names = 0;
    std::unique_ptr<Bridge::User::OpenEntry> inner;
    while (const auto entry = directory->NextEntry()) {
        ++names;
        if (entry->name == u"inner.txt") inner = directory->OpenListed(*entry);
    }
    EXPECT_EQ(names, 121) << "every entry of the moved directory once";
    ASSERT_NE(inner, nullptr);
    const auto user = control.Resolve(U16(CurrentUser())).sid;
    const auto everyone = Bridge::User::EveryoneSid();
    // A list that differs from what the file has also where Wine keeps lists (its mode bits).
    const AccessList written{std::vector<AccessEntry>{AccessEntry::Allow(user, AccessEntry::fullControl, 0),
                                                      AccessEntry::Allow(everyone, AccessEntry::fullControl, 0)},
                             false, 2};
    std::vector<unsigned char> everyoneSid(everyone.begin(), everyone.end());
    const auto movedBefore = EntriesFor(moved + L"\\inner.txt", everyoneSid);
    const auto atOldPathBefore = EntriesFor(sub + L"\\inner.txt", everyoneSid);
    const auto before = inner->ReadSecurity();
    ASSERT_TRUE(before.list.entries.has_value());
    inner->WriteAccessList(written);
    EXPECT_NE(inner->ReadSecurity().list, before.list) << "the write did not show";
    EXPECT_EQ(inner->ReadSecurity().owner, before.owner);
    EXPECT_NE(EntriesFor(moved + L"\\inner.txt", everyoneSid), movedBefore) << "the moved file was not written";
    EXPECT_EQ(EntriesFor(sub + L"\\inner.txt", everyoneSid), atOldPathBefore) << "the file at the old path was";

    inner.reset();
    const std::wstring cleanup[] = {moved, sub};
    for (const std::wstring& directoryPath : cleanup) {
        WIN32_FIND_DATAW found;
        HANDLE search = ::FindFirstFileW((directoryPath + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                ::DeleteFileW((directoryPath + L"\\" + found.cFileName).c_str());
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
        ::RemoveDirectoryW(directoryPath.c_str());
    }
    ::DeleteFileW(file.c_str());
    ::DeleteFileW((root + L"\\second.txt").c_str());
    ::RemoveDirectoryW(root.c_str());
}

}  // namespace
