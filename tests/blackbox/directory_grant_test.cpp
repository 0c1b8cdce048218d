#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "directory_lists.h"
#include "library.h"

namespace {

using Korvanel::Daemon::Windows::Bridge::Testing::Outcome;

struct Refusal {
    std::string path;
    const char* reason;  // a part of the message
};

// A grant can be steered neither by a link at the path or on the way to it, nor onto a file, the
// current directory, a share or a device: each is refused with its reason, and no list that the
// path could have reached changes (under Wine, whose lists are its Unix mode bits, a write on a
// directory kept at 0700 always shows).
TEST(DirectoryGrantExport, LinksFilesAndPathsThatAreNoFullLocalPathAreRefusedAndNothingChanges) {
    const std::string user = CurrentUser();
    const std::string root = FreshDirectory("refusals");
    const std::string target = root + "\\target", elsewhere = root + "\\elsewhere", inner = elsewhere + "\\inner";
    const std::string current = root + "\\current", sub = current + "\\sub", file = root + "\\file.txt";
    for (const std::string& directory : {target, elsewhere, inner, current, sub}) {
        ASSERT_TRUE(::CreateDirectoryA(directory.c_str(), nullptr)) << directory;
    }
    HANDLE created = ::CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    ::CloseHandle(created);
    const std::string link = root + "\\link", via = root + "\\via";
    ASSERT_TRUE(MakeDirectoryLink(link, target));
    ASSERT_TRUE(MakeDirectoryLink(via, elsewhere));
    const std::vector<std::string> watched = {target, inner, current, sub, file};
    std::vector<ListImage> before;
    for (const std::string& path : watched) {
        ASSERT_TRUE(KeepOwnerOnly(path)) << path;
        before.push_back(ReadList(path));
        ASSERT_TRUE(before.back().read) << path;
    }

    const Refusal cases[] = {
        {link, "link or junction"},  // Windows opens the link itself; Wine follows it
        {via + "\\inner", "passes through a link or junction to another directory"},
        {file, "names a file, not a directory"},
        {".", "is relative"},
        {"sub", "is relative"},
        {"..\\current", "is relative"},
        {"\\\\server\\share", "names a network share"},
        {"\\\\?\\UNC\\localhost\\share", "names a network share"},
        {"\\\\.\\" + target, "is a device path"},
        {"\\\\?\\GLOBALROOT\\??\\" + target, "is a device path"},
        {root + "\\CON", "ends in the reserved device name \"CON\""},
        {target + "\\NUL", "ends in the reserved device name \"NUL\""},
    };
    char saved[MAX_PATH];
    ASSERT_NE(::GetCurrentDirectoryA(MAX_PATH, saved), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryA(current.c_str()));
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.path);
        const Outcome outcome = Take(Dll().assignOperatingSystemUserPermissions(user.c_str(), refusal.path.c_str()));
        EXPECT_TRUE(outcome.error);
        EXPECT_NE(outcome.message.find(refusal.reason), std::string::npos) << outcome.message;
        for (std::size_t i = 0; i < watched.size(); ++i) {
            EXPECT_TRUE(ReadList(watched[i]) == before[i]) << "the list of " << watched[i] << " changed";
        }
    }
    ::SetCurrentDirectoryA(saved);

    // The control: the same account on the directory itself is granted, and that shows.
    const Outcome granted = Take(Dll().assignOperatingSystemUserPermissions(user.c_str(), target.c_str()));
    EXPECT_FALSE(granted.error) << granted.message;
    EXPECT_FALSE(ReadList(target) == before[0]) << "a grant that changes nothing visible proves nothing above";

    RemoveDirectoryLink(link);
    RemoveDirectoryLink(via);
    ::DeleteFileA(file.c_str());
    for (const std::string& directory : {sub, current, inner, elsewhere, target, root})
        ::RemoveDirectoryA(directory.c_str());
}

// The forms in which a full local path may name a directory all reach that directory.
TEST(DirectoryGrantExport, EverySpellingOfAFullLocalPathIsGranted) {
    const std::string user = CurrentUser();
    const std::string root = FreshDirectory("spellings");
    const std::string directory = root + "\\A long directory name";
    ASSERT_TRUE(::CreateDirectoryA(directory.c_str(), nullptr));
    char shortPath[MAX_PATH];
    ASSERT_NE(::GetShortPathNameA(directory.c_str(), shortPath, MAX_PATH), 0u);
    std::string slashes = directory, upper = directory;
    for (char& c : slashes) c = c == '\\' ? '/' : c;
    for (char& c : upper) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    const std::string spellings[] = {
        directory, directory + "\\", slashes,           "\\\\?\\" + directory,
        upper,     shortPath,        directory + "\\.", root + "\\x\\..\\A long directory name",
    };
    for (const std::string& spelling : spellings) {
        const Outcome outcome = Take(Dll().assignOperatingSystemUserPermissions(user.c_str(), spelling.c_str()));
        EXPECT_FALSE(outcome.error) << spelling << ": " << outcome.message;
    }
    ::RemoveDirectoryA(directory.c_str());
    ::RemoveDirectoryA(root.c_str());
}

// Renames a directory, trying again while another process holds it open without sharing its
// deletion; false when it never succeeds.
bool Rename(const std::string& from, const std::string& to) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        if (::MoveFileA(from.c_str(), to.c_str())) return true;
        ::Sleep(0);
    }
    return false;
}

// A path swapped between two directories while grants run on it: each grant reaches one of
// them, or fails, and never writes onto one a list built from the other's.
TEST(DirectoryGrantExport, APathSwappedBetweenTwoDirectoriesLeavesEachItsOwnList) {
    const std::string user = CurrentUser();
    std::vector<BYTE> sid = SidOf(user), everyone = WorldSid();
    ASSERT_FALSE(sid.empty() || everyone.empty());
    const std::string root = FreshDirectory("swap");
    const std::string path = root + "\\path", parkedA = root + "\\a", parkedB = root + "\\b";
    ASSERT_TRUE(::CreateDirectoryA(path.c_str(), nullptr));  // A, at the path
    ASSERT_TRUE(::CreateDirectoryA(parkedB.c_str(), nullptr));
    // Lists that differ also where Wine keeps them: Everyone may write to A, and only read B.
    ASSERT_TRUE(WriteAllowList(path, {{sid.data(), FILE_ALL_ACCESS}, {everyone.data(), FILE_ALL_ACCESS}}));
    ASSERT_TRUE(WriteAllowList(
        parkedB, {{sid.data(), FILE_ALL_ACCESS}, {everyone.data(), FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}}));
    // Each as one grant leaves it; more grants change nothing more.
    for (const std::string& directory : {path, parkedB}) {
        const Outcome granted = Take(Dll().assignOperatingSystemUserPermissions(user.c_str(), directory.c_str()));
        ASSERT_FALSE(granted.error) << granted.message;
    }
    const ListImage listA = ReadList(path), listB = ReadList(parkedB);
    ASSERT_TRUE(listA.read && listB.read);
    ASSERT_FALSE(listA == listB);

    std::atomic<bool> stop{false};
    std::atomic<bool> renamed{true};
    std::thread swapper([&] {
        // The path names A, nothing for a moment, B, nothing, and A again: each round ends as it
        // began. Each directory stays there for about as long as a grant takes, so that grants
        // meet the swap between their steps.
        while (!stop.load()) {
            if (!(Rename(path, parkedA) && Rename(parkedB, path))) break;
            ::Sleep(1);
            if (!(Rename(path, parkedB) && Rename(parkedA, path))) break;
            ::Sleep(1);
        }
        renamed = ::GetFileAttributesA(parkedA.c_str()) == INVALID_FILE_ATTRIBUTES;
    });
    int reached = 0;
    for (int grant = 0; grant < 200; ++grant) {
        reached += Take(Dll().assignOperatingSystemUserPermissions(user.c_str(), path.c_str())).error ? 0 : 1;
    }
    stop = true;
    swapper.join();
    ASSERT_TRUE(renamed) << "a rename failed for good; the directories are left as they are";
    std::printf("%d of 200 grants reached a directory while the path was swapped\n", reached);
    EXPECT_GT(reached, 0);
    EXPECT_TRUE(ReadList(path) == listA) << "A's list changed";
    EXPECT_TRUE(ReadList(parkedB) == listB) << "B's list changed";
    for (const std::string& directory : {path, parkedB, root}) ::RemoveDirectoryA(directory.c_str());
}

// What the directory holds gets the new entry by inheritance, but nothing outside does, however
// a link or a second name of a file below points there: under Wine, whose lists are mode bits,
// each entry kept at 0700 takes Everyone's reading from the directory's list, which shows.
TEST(DirectoryGrantExport, WhatTheDirectoryHoldsInheritsTheGrantAndNoLinkOrSecondNameCarriesItOut) {
    const std::string user = CurrentUser();
    std::vector<BYTE> sid = SidOf(user), everyone = WorldSid();
    ASSERT_FALSE(sid.empty() || everyone.empty());
    const std::string root = FreshDirectory("tree"), outside = FreshDirectory("outside");
    const std::string sub = root + "\\sub", inner = sub + "\\inner.txt", file = root + "\\file.txt";
    const std::string outsideDirectory = outside + "\\dir", outsideInner = outsideDirectory + "\\x.txt";
    const std::string outsideFile = outside + "\\target.txt", second = root + "\\second.txt", link = root + "\\link";
    ASSERT_TRUE(::CreateDirectoryA(sub.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryA(outsideDirectory.c_str(), nullptr));
    for (const std::string& path : {inner, file, outsideInner, outsideFile}) {
        HANDLE created = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(created, INVALID_HANDLE_VALUE) << path;
        ::CloseHandle(created);
    }
    ASSERT_TRUE(::CreateHardLinkA(second.c_str(), outsideFile.c_str(), nullptr));
    ASSERT_TRUE(MakeDirectoryLink(link, outsideDirectory));
    ASSERT_TRUE(WriteAllowList(
        root, {{sid.data(), FILE_ALL_ACCESS}, {everyone.data(), FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}}));
    const std::vector<std::string> insidePaths = {sub, inner, file},
                                   outsidePaths = {outsideDirectory, outsideInner, outsideFile};
    std::vector<ListImage> inside, elsewhere;
    for (const std::string& path : insidePaths) {
        ASSERT_TRUE(KeepOwnerOnly(path)) << path;
        inside.push_back(ReadList(path));
    }
    for (const std::string& path : outsidePaths) {
        ASSERT_TRUE(KeepOwnerOnly(path)) << path;
        elsewhere.push_back(ReadList(path));
    }

    const Outcome granted = Take(Dll().assignOperatingSystemUserPermissions(user.c_str(), root.c_str()));
    ASSERT_FALSE(granted.error) << granted.message;
    for (std::size_t i = 0; i < insidePaths.size(); ++i) {
        EXPECT_FALSE(ReadList(insidePaths[i]) == inside[i]) << insidePaths[i] << " inherited nothing";
    }
    for (std::size_t i = 0; i < outsidePaths.size(); ++i) {
        EXPECT_TRUE(ReadList(outsidePaths[i]) == elsewhere[i]) << "the list of " << outsidePaths[i] << " changed";
    }

    RemoveDirectoryLink(link);
    for (const std::string& path : {second, inner, file, outsideInner, outsideFile}) ::DeleteFileA(path.c_str());
    for (const std::string& directory : {sub, root, outsideDirectory, outside}) ::RemoveDirectoryA(directory.c_str());
}

}  // namespace
