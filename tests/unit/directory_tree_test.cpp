#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_entries.h"
#include "account/access_control.h"
#include "account/inheritance.h"
#include "account/users.h"
#include "error_code.h"
#include "failure.h"
#include "outcome.h"
#include "test_doubles.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Failure;
using Bridge::User::EntryFacts;
using Bridge::User::ListedEntry;
using Bridge::User::ObjectSecurity;
using namespace Bridge::Testing;

using Entries = std::vector<AccessEntry>;

const Sid creatorOwner = MakeSid(3, {0});
const Sid creatorGroup = MakeSid(3, {1});
const Sid users = MakeSid(5, {32, 545});
constexpr std::uint8_t oi = AccessEntry::objectInherit, ci = AccessEntry::containerInherit;
constexpr std::uint8_t noPropagate = AccessEntry::noPropagateInherit;
constexpr std::uint32_t genericAll = 0x10000000, genericReadExecute = 0xA0000000;

// An entry of a kind with more than a mask and a SID: an allow-callback entry with application
// data after its SID, or an allow-object entry for one kind of child object (a GUID before it).
AccessEntry Callback(const Sid& sid, std::uint8_t flags) {
    std::vector<std::uint8_t> bytes{0x09, flags, 0, 0, 0xA9, 0x00, 0x12, 0x00};
    bytes.insert(bytes.end(), sid.begin(), sid.end());
    bytes.insert(bytes.end(), {0x61, 0x72, 0x74, 0x78});
    bytes[2] = static_cast<std::uint8_t>(bytes.size());
    return AccessEntry(std::move(bytes));
}
AccessEntry ForObjectType(const Sid& sid, std::uint8_t flags) {
    std::vector<std::uint8_t> bytes{0x05, flags, 0, 0, 0xFF, 0x01, 0x1F, 0x00, 0x02, 0, 0, 0};
    bytes.insert(bytes.end(), 16, 0x5A);
    bytes.insert(bytes.end(), sid.begin(), sid.end());
    bytes[2] = static_cast<std::uint8_t>(bytes.size());
    return AccessEntry(std::move(bytes));
}

struct InheritCase {
    const char* name;
    Entries parent;
    std::optional<Entries> own;
    bool isDirectory;
    Entries expected;
};

TEST(Inheritance, AnObjectInheritsWhatItsKindTakesAfterItsOwnEntriesAsTheSystemComputesIt) {
    const Entries mixed{Allow(alice, full, both), Allow(bob, readOnly, ci), Allow(everyone, readOnly, oi)};
    const Entries generic{Allow(users, genericReadExecute, both)};
    const Entries creators{Allow(creatorOwner, genericAll, both | inheritOnly), Allow(creatorGroup, readOnly, oi)};
    const std::vector<InheritCase> cases = {
        {"a file takes the entries for files, in effect and inheritable no further",
         mixed,
         Entries{},
         false,
         {Allow(alice, full, inh), Allow(everyone, readOnly, inh)}},
        {"a directory takes each entry with its inheritance; one for files only, inherit-only",
         mixed,
         Entries{},
         true,
         {Allow(alice, full, both | inh), Allow(bob, readOnly, ci | inh),
          Allow(everyone, readOnly, oi | inheritOnly | inh)}},
        {"an entry that does not propagate reaches the first level alone",
         {Allow(alice, full, both | noPropagate), Allow(bob, readOnly, oi | noPropagate)},
         Entries{},
         true,
         {Allow(alice, full, inh)}},
        {"generic rights become file rights in a file", generic, Entries{}, false, {Allow(users, readOnly, inh)}},
        {"a directory takes generic rights mapped, and unmapped inherit-only for what it holds",
         generic,
         Entries{},
         true,
         {Allow(users, readOnly, inh), Allow(users, genericReadExecute, both | inheritOnly | inh)}},
        {"the creator owner and group stand for the file's owner and group",
         creators,
         Entries{},
         false,
         {Allow(bob, full, inh), Allow(users, readOnly, inh)}},
        {"a directory takes the creators' entries for itself and keeps them for what it holds",
         creators,
         Entries{},
         true,
         {Allow(bob, full, inh), Allow(creatorOwner, genericAll, both | inheritOnly | inh),
          Allow(creatorGroup, readOnly, oi | inheritOnly | inh)}},
        {"the parent's own inherited and inherit-only entries pass on; entries without inheritance do not",
         {Allow(alice, full, both | inheritOnly), Allow(bob, readOnly, both | inh), Allow(everyone, full, 0)},
         Entries{},
         false,
         {Allow(alice, full, inh), Allow(bob, readOnly, inh)}},
        {"the object's explicit entries come first in their order; what it inherited before is replaced",
         {Allow(alice, full, both)},
         Entries{Allow(everyone, readOnly, inh), Deny(bob, full, 0), Allow(alice, readOnly, 0),
                 Allow(everyone, full, inh)},
         false,
         {Deny(bob, full, 0), Allow(alice, readOnly, 0), Allow(alice, full, inh)}},
        {"an object with no list takes the inherited entries alone",
         {Allow(alice, full, both)},
         std::nullopt,
         false,
         {Allow(alice, full, inh)}},
        {"a callback entry keeps its data; an entry for one kind of object reaches no file",
         {Callback(bob, both), ForObjectType(bob, both)},
         Entries{},
         false,
         {Callback(bob, inh)}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const ObjectSecurity object{AccessList{testCase.own, false, 2}, bob, users};
        const AccessList inherited =
            Bridge::User::InheritedList(AccessList{testCase.parent, false, 2}, object, testCase.isDirectory);
        ASSERT_TRUE(inherited.entries.has_value());
        EXPECT_EQ(*inherited.entries, testCase.expected);
        EXPECT_FALSE(inherited.isProtected);
    }
    // A protected list inherits nothing.
    const AccessList locked{Entries{Allow(bob, readOnly, 0)}, true, 2};
    EXPECT_EQ(Bridge::User::InheritedList(AccessList{mixed, false, 2}, ObjectSecurity{locked, bob, users}, true),
              locked);
}

// ---- A file system in memory ------------------------------------------------------------------

// One object: a directory with its names, a file, or a link (a reparse point) that a walk by path
// would follow to `target`. A file may have names in several directories.
struct Node {
    bool isDirectory = false;
    bool isReparsePoint = false;
    // Under Wine, a Unix link is listed as a reparse point, but opening it reaches its target.
    bool opensAsTarget = false;
    int target = -1;
    std::uint32_t links = 1;
    ObjectSecurity security;
    std::map<std::u16string, int> names;
    int writes = 0;
    bool failWrite = false;
    bool failListing = false;
    bool writeRunsOutOfMemory = false;
};

// Steps of the walk at which a test changes the tree: the node and the name concerned.
enum class Step { Listing, Opening };

class FakeFileSystem final : public Bridge::User::AccessControl {
public:
    std::vector<Node> nodes;
    std::map<std::u16string, int> paths;  // what Open finds
    std::function<void(Step, int node, const std::u16string& name)> onStep;

    int Add(Node node) {
        nodes.push_back(std::move(node));
        return static_cast<int>(nodes.size()) - 1;
    }
    int Directory(const Entries& list, bool isProtected = false) {
        Node node;
        node.isDirectory = true;
        node.security.list = AccessList{list, isProtected, 2};
        return Add(std::move(node));
    }
    int File(const Entries& list) {
        Node node;
        node.security.list = AccessList{list, false, 2};
        return Add(std::move(node));
    }
    int Link(int target, bool isDirectory) {
        Node node;
        node.isDirectory = isDirectory;
        node.isReparsePoint = true;
        node.target = target;
        return Add(std::move(node));
    }
    void Name(int directory, const std::u16string& name, int node) {
        nodes[directory].names[name] = node;
        if (!nodes[node].isDirectory && !nodes[node].isReparsePoint && CountNames(node) > 1) ++nodes[node].links;
    }
    void Rename(int from, const std::u16string& name, int to, const std::u16string& newName) {
        const int node = nodes[from].names.at(name);
        nodes[from].names.erase(name);
        nodes[to].names[newName] = node;
    }

    Bridge::User::ResolvedName Resolve(const std::u16string&) override { return {alice, Bridge::User::NameKind::User}; }
    std::unique_ptr<Bridge::User::OpenDirectory> Open(const std::u16string& path) override;

private:
    int CountNames(int node) const {
        int count = 0;
        for (const Node& each : nodes) {
            for (const auto& [name, id] : each.names) count += id == node;
        }
        return count;
    }
};

// A directory's listing and opening, as both openings of a directory have them: the listing is
// of the names at its start, the opening of what a name stands for then.
template <class Base>
class FakeContents : public Base {
public:
    FakeContents(FakeFileSystem& fs, int node) : fs_(fs), node_(node) {}

    std::optional<ListedEntry> NextEntry() override {
        const int listed = Listed();
        if (fs_.nodes[listed].failListing) throw Failure(u"The file or directory is corrupted and unreadable", 1392);
        if (!listing_) {
            listing_.emplace();
            for (const auto& [name, id] : fs_.nodes[listed].names) listing_->push_back(name);
        }
        if (next_ == listing_->size()) return std::nullopt;
        const std::u16string name = (*listing_)[next_++];
        if (fs_.onStep) fs_.onStep(Step::Listing, listed, name);
        const auto found = fs_.nodes[listed].names.find(name);
        if (found == fs_.nodes[listed].names.end()) return ListedEntry{name, false, false};
        const Node& entry = fs_.nodes[found->second];
        return ListedEntry{name, entry.isDirectory, entry.isReparsePoint};
    }

    std::unique_ptr<Bridge::User::OpenEntry> OpenListed(const ListedEntry& entry) override;

protected:
    // The directory whose names this opening lists: a link's target, as a walk that entered the
    // link would find.
    int Listed() const { return fs_.nodes[node_].isReparsePoint ? fs_.nodes[node_].target : node_; }

    FakeFileSystem& fs_;
    int node_;

private:
    std::optional<std::vector<std::u16string>> listing_;
    std::size_t next_ = 0;
};

class FakeEntry final : public FakeContents<Bridge::User::OpenEntry> {
public:
    using FakeContents::FakeContents;
    EntryFacts Facts() override {
        const Node& node = fs_.nodes[node_];
        return {node.isDirectory, node.isReparsePoint, node.links};
    }
    ObjectSecurity ReadSecurity() override { return fs_.nodes[node_].security; }
    void WriteAccessList(const AccessList& list) override {
        Node& node = fs_.nodes[node_];
        if (node.failWrite) throw Failure(u"Access is denied", 5, Failure::Kind::AccessDenied);
        if (node.writeRunsOutOfMemory) throw std::bad_alloc();
        node.security.list = list;
        ++node.writes;
    }
};

class FakeRoot final : public FakeContents<Bridge::User::OpenDirectory> {
public:
    using FakeContents::FakeContents;
    AccessList ReadAccessList() override { return fs_.nodes[node_].security.list; }
    void WriteAccessList(const AccessList& list) override {
        fs_.nodes[node_].security.list = list;
        ++fs_.nodes[node_].writes;
    }
};

template <class Base>
std::unique_ptr<Bridge::User::OpenEntry> FakeContents<Base>::OpenListed(const ListedEntry& entry) {
    const int listed = Listed();
    if (fs_.onStep) fs_.onStep(Step::Opening, listed, entry.name);
    const auto found = fs_.nodes[listed].names.find(entry.name);
    if (found == fs_.nodes[listed].names.end()) return nullptr;
    const Node& node = fs_.nodes[found->second];
    return std::make_unique<FakeEntry>(fs_, node.opensAsTarget ? node.target : found->second);
}

std::unique_ptr<Bridge::User::OpenDirectory> FakeFileSystem::Open(const std::u16string& path) {
    return std::make_unique<FakeRoot>(*this, paths.at(path));
}

// Every list before the grant, to tell what it changed.
std::vector<AccessList> ListsOf(const FakeFileSystem& fs) {
    std::vector<AccessList> lists;
    for (const Node& node : fs.nodes) lists.push_back(node.security.list);
    return lists;
}

void Grant() { Bridge::User::Users::Get(u"alice").assignPermissions(u"C:\\data"); }

// The root C:\data, where Bob may read; outside it, C:\outside, where only the system may write.
struct Tree {
    FakeFileSystem fs;
    int root = fs.Directory({Allow(bob, readOnly, both)});
    int outside = fs.Directory({Allow(localSystem, full, both)});
    int outsideFile = fs.File({Allow(localSystem, full, inh)});
    Tree() {
        fs.paths = {{u"C:\\data", root}, {u"C:\\outside", outside}};
        fs.Name(outside, u"secret.txt", outsideFile);
    }
    const Entries inheritedDirectory{Allow(bob, readOnly, both | inh), Allow(alice, full, both | inh)};
    const Entries inheritedFile{Allow(bob, readOnly, inh), Allow(alice, full, inh)};
};

TEST(DirectoryTree, EveryEntryInsideInheritsTheGrantAndNoLinkOrSecondNameCarriesItOut) {
    Tree tree;
    FakeFileSystem& fs = tree.fs;
    const Entries fromRootDirectory{Allow(bob, readOnly, both | inh)}, fromRootFile{Allow(bob, readOnly, inh)};
    const int sub = fs.Directory({Deny(everyone, 0x40, 0), Allow(bob, readOnly, both | inh)});
    const int deep = fs.Directory(fromRootDirectory);
    const int deepFile = fs.File(fromRootFile), subFile = fs.File(fromRootFile), topFile = fs.File(fromRootFile);
    fs.Name(tree.root, u"sub", sub);
    fs.Name(sub, u"deep", deep);
    fs.Name(deep, u"f.txt", deepFile);
    fs.Name(sub, u"g.txt", subFile);
    fs.Name(tree.root, u"top.txt", topFile);
    // What a walk by path would reach outside: a junction, a symbolic link, a second name of a
    // file, and (as Wine shows a Unix link) a link whose opening reaches its target.
    const int outsideHard = fs.File({Allow(localSystem, full, inh)});
    const int outsideWine = fs.Directory({Allow(localSystem, full, both)});
    fs.Name(tree.outside, u"hard.txt", outsideHard);
    fs.Name(tree.outside, u"wine", outsideWine);
    fs.Name(tree.root, u"junction", fs.Link(tree.outside, true));
    fs.Name(tree.root, u"symlink.txt", fs.Link(tree.outsideFile, false));
    fs.Name(tree.root, u"hard.txt", outsideHard);
    const int wineLink = fs.Link(outsideWine, true);
    fs.nodes[wineLink].opensAsTarget = true;
    fs.Name(tree.root, u"wine", wineLink);
    // A protected directory inherits nothing, and neither does what it holds.
    const int locked = fs.Directory({Allow(bob, full, both)}, true);
    const int lockedFile = fs.File({Allow(bob, full, inh)});
    fs.Name(tree.root, u"locked", locked);
    fs.Name(locked, u"in.txt", lockedFile);
    ASSERT_EQ(fs.nodes[outsideHard].links, 2u);
    const std::vector<AccessList> before = ListsOf(fs);

    SeamSwap<Bridge::User::AccessControl> swap(fs);
    ASSERT_NO_THROW(Grant());

    EXPECT_EQ(*fs.nodes[tree.root].security.list.entries,
              (Entries{Allow(bob, readOnly, both), Allow(alice, full, both)}));
    EXPECT_EQ(*fs.nodes[sub].security.list.entries,
              (Entries{Deny(everyone, 0x40, 0), Allow(bob, readOnly, both | inh), Allow(alice, full, both | inh)}));
    EXPECT_EQ(*fs.nodes[deep].security.list.entries, tree.inheritedDirectory);
    for (const int file : {deepFile, subFile, topFile}) {
        EXPECT_EQ(*fs.nodes[file].security.list.entries, tree.inheritedFile) << "node " << file;
    }
    const std::vector<int> inside{tree.root, sub, deep, deepFile, subFile, topFile};
    for (int node = 0; node < static_cast<int>(fs.nodes.size()); ++node) {
        if (std::find(inside.begin(), inside.end(), node) != inside.end()) continue;
        EXPECT_EQ(fs.nodes[node].writes, 0) << "node " << node << " was written";
        EXPECT_EQ(fs.nodes[node].security.list, before[node]) << "node " << node;
    }
}

struct RenameCase {
    const char* name;
    // Whether the walk still goes through C:\data\a, which it opened before the change.
    bool walksA;
    // Changes the tree at a step of the walk; `a` is C:\data\a, `outsideTarget` a directory
    // outside with its file.
    std::function<void(Tree&, Step, int node, const std::u16string& name, int a, int outsideTarget)> change;
};

// A rename while the walk runs cannot lead it out of the tree: each entry is opened relative to
// the directory that was opened, and what stands at a name by then is checked again.
TEST(DirectoryTree, ARenameDuringTheWalkLeadsItNowhereOutside) {
    const std::vector<RenameCase> cases = {
        {"the directory being walked is moved aside and a junction to outside put in its place", true,
         [](Tree& tree, Step step, int node, const std::u16string&, int a, int target) {
             if (step != Step::Listing || node != a || tree.fs.nodes[tree.root].names.count(u"a-old") != 0) return;
             tree.fs.Rename(tree.root, u"a", tree.root, u"a-old");
             tree.fs.Name(tree.root, u"a", tree.fs.Link(target, true));
         }},
        {"a listed file is replaced by a second name of a file outside", true,
         [](Tree& tree, Step step, int node, const std::u16string& name, int a, int) {
             if (step != Step::Opening || node != a || name != u"f.txt") return;
             tree.fs.Rename(a, u"f.txt", a, u"f-old.txt");
             tree.fs.Name(a, u"f.txt", tree.outsideFile);
         }},
        {"a listed directory is replaced by a junction to outside", false,
         [](Tree& tree, Step step, int node, const std::u16string& name, int, int target) {
             if (step != Step::Opening || node != tree.root || name != u"a") return;
             tree.fs.Rename(tree.root, u"a", tree.root, u"a-old");
             tree.fs.Name(tree.root, u"a", tree.fs.Link(target, true));
         }},
        {"a listed file is removed", true,
         [](Tree& tree, Step step, int node, const std::u16string& name, int a, int) {
             if (step == Step::Opening && node == a && name == u"f.txt") tree.fs.nodes[a].names.erase(u"f.txt");
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Tree tree;
        FakeFileSystem& fs = tree.fs;
        const int a = fs.Directory({Allow(bob, readOnly, both | inh)});
        const int file = fs.File({Allow(bob, readOnly, inh)}), later = fs.File({Allow(bob, readOnly, inh)});
        fs.Name(tree.root, u"a", a);
        fs.Name(a, u"f.txt", file);
        fs.Name(a, u"g.txt", later);
        const int target = fs.Directory({Allow(localSystem, full, both)});
        fs.Name(target, u"f.txt", fs.File({Allow(localSystem, full, inh)}));
        fs.Name(tree.outside, u"target", target);
        const std::vector<AccessList> before = ListsOf(fs);
        fs.onStep = [&](Step step, int node, const std::u16string& name) {
            testCase.change(tree, step, node, name, a, target);
        };

        SeamSwap<Bridge::User::AccessControl> swap(fs);
        ASSERT_NO_THROW(Grant());
        // The links that the changes made count too.
        for (int node = 0; node < static_cast<int>(fs.nodes.size()); ++node) {
            if (node == tree.root || node == a || node == file || node == later) continue;
            EXPECT_EQ(fs.nodes[node].writes, 0) << "node " << node << " was written";
            if (node < static_cast<int>(before.size())) {
                EXPECT_EQ(fs.nodes[node].security.list, before[node]) << "node " << node;
            }
        }
        if (testCase.walksA) {
            EXPECT_EQ(*fs.nodes[later].security.list.entries, tree.inheritedFile) << "the walk did not go on";
        }
    }
}

// A failure part of the way ends the walk and says how far the grant got, with the failure's
// own message and code; nothing after it is changed.
TEST(DirectoryTree, AFailurePartOfTheWaySaysHowFarTheGrantGot) {
    enum class Fault { Write, Listing, Memory };
    const struct {
        Fault fault;
        const char* message;
        std::uint32_t code;
    } cases[] = {
        {Fault::Write,
         "The grant was written to \"C:\\data\" and to 2 entries below it, then failed at \"C:\\data\\b\\c.txt\": "
         "Access is denied",
         5},
        {Fault::Listing,
         "The grant was written to \"C:\\data\" and to 2 entries below it, then failed at \"C:\\data\\b\": The file "
         "or directory is corrupted and unreadable",
         1392},
        // Memory that runs out part of the way is a failure part of the way like any other.
        {Fault::Memory,
         "The grant was written to \"C:\\data\" and to 2 entries below it, then failed at \"C:\\data\\b\\c.txt\": "
         "Not enough memory",
         8},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.message);
        Tree tree;
        FakeFileSystem& fs = tree.fs;
        const int first = fs.File({Allow(bob, readOnly, inh)}), b = fs.Directory({Allow(bob, readOnly, both | inh)});
        const int failing = fs.File({Allow(bob, readOnly, inh)}), last = fs.File({Allow(bob, readOnly, inh)});
        fs.Name(tree.root, u"a.txt", first);
        fs.Name(tree.root, u"b", b);
        fs.Name(b, u"c.txt", failing);
        fs.Name(tree.root, u"d.txt", last);
        fs.nodes[failing].failWrite = testCase.fault == Fault::Write;
        fs.nodes[failing].writeRunsOutOfMemory = testCase.fault == Fault::Memory;
        fs.nodes[b].failListing = testCase.fault == Fault::Listing;

        SeamSwap<Bridge::User::AccessControl> swap(fs);
        try {
            Grant();
            ADD_FAILURE() << "the grant succeeded";
        } catch (const Failure& failure) {
            EXPECT_EQ(Narrow(failure.Message()), testCase.message);
            EXPECT_EQ(failure.Code(), testCase.code);
        }
        EXPECT_EQ(fs.nodes[first].writes, 1);
        EXPECT_EQ(fs.nodes[b].writes, 1);
        EXPECT_EQ(fs.nodes[last].writes, 0);
    }
}

}  // namespace

// An entry deeper than any path can name, which only openings relative to a directory make, ends
// the walk at the first such entry with how far the grant got: a tree planted without end below
// the directory cannot keep the walk going, nor make it hold a handle and a listing for every one
// of its levels.
TEST(DirectoryTree, AnEntryDeeperThanTheLongestPathEndsTheWalk) {
    Tree tree;
    FakeFileSystem& fs = tree.fs;
    const std::u16string name(1000, u'x');
    std::vector<int> chain;
    int parent = tree.root;
    for (int level = 0; level < 40; ++level) {
        chain.push_back(fs.Directory({Allow(bob, readOnly, both | inh)}));
        fs.Name(parent, name, chain.back());
        parent = chain.back();
    }
    // "C:\data" is 7 characters, each level 1001 more: the 33rd level would pass 32767.
    SeamSwap<Bridge::User::AccessControl> swap(fs);
    try {
        Grant();
        ADD_FAILURE() << "the grant succeeded";
    } catch (const Failure& failure) {
        const std::string message = Narrow(failure.Message());
        EXPECT_TRUE(
            message.starts_with("The grant was written to \"C:\\data\" and to 32 entries below it, then failed at "
                                "\"C:\\data\\"))
            << message.substr(0, 120);
        EXPECT_TRUE(message.ends_with("\": The path is longer than 32767 characters"))
            << message.substr(message.size() - std::min<std::size_t>(message.size(), 120));
        EXPECT_EQ(failure.Code(), 206u);  // ERROR_FILENAME_EXCED_RANGE
    }
    for (std::size_t level = 0; level < chain.size(); ++level) {
        EXPECT_EQ(fs.nodes[chain[level]].writes, level < 32 ? 1 : 0) << "level " << level;
    }
}
