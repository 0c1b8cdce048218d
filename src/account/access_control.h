#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "account/access_list.h"
#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

// What an account name stands for, as the platform's name lookup reports it.
enum class NameKind {
    User = 1,
    Group = 2,
    Domain = 3,
    Alias = 4,
    WellKnownGroup = 5,
    DeletedAccount = 6,
    Invalid = 7,
    Unknown = 8,
    Computer = 9,
    Label = 10,
    LogonSession = 11,
};

struct ResolvedName {
    Sid sid;
    NameKind kind = NameKind::Unknown;
};

// One entry of a directory as its listing gave it: the kind is a hint only, since the name can
// name something else by the time it is opened.
struct ListedEntry {
    std::u16string name;
    bool isDirectory = false;
    bool isReparsePoint = false;
};

// What the opening of an entry says of the object it reached.
struct EntryFacts {
    bool isDirectory = false;
    // Any reparse point: a link, junction, mount point or any other kind.
    bool isReparsePoint = false;
    // Names the object has; a file with more than one is reachable from outside the directory.
    std::uint32_t links = 1;
};

// An object's list with the owner and group that inherited creator entries stand for.
struct ObjectSecurity {
    AccessList list;
    Sid owner;
    Sid group;
};

class OpenEntry;

// A directory opened once: its entries are listed, and opened, through that opening alone, so
// that a rename of it or of anything above it meanwhile changes nothing about what they are.
class DirectoryContents {
public:
    virtual ~DirectoryContents() = default;
    // The next entry of the listing ("." and ".." left out); none when all are listed.
    virtual std::optional<ListedEntry> NextEntry() = 0;
    // The entry that has `entry`'s name now, opened relative to this directory's opening: the
    // object that the name itself stands for, never what a link there points to. None when
    // nothing has the name any more.
    virtual std::unique_ptr<OpenEntry> OpenListed(const ListedEntry& entry) = 0;
};

// An entry below the granted directory, opened once.
class OpenEntry : public DirectoryContents {
public:
    virtual EntryFacts Facts() = 0;
    virtual ObjectSecurity ReadSecurity() = 0;
    // Writes the discretionary list exactly as given, as one that follows automatic inheritance,
    // with the protection it names; the system computes nothing from the parent and passes
    // nothing on to what the entry holds.
    virtual void WriteAccessList(const AccessList& list) = 0;
};

// The directory of a grant, opened once: its list is read and written through that one
// opening, so that a link or a rename at its path in between reaches nothing else.
class OpenDirectory : public DirectoryContents {
public:
    virtual AccessList ReadAccessList() = 0;
    // Writes the discretionary list alone, with the protection it names; owner, group and audit
    // list stay as they are. The directory's own inherited entries are the system's to compute;
    // nothing is passed on to what the directory holds.
    virtual void WriteAccessList(const AccessList& list) = 0;
};

// Seam: the file system's access control and the account-name lookup it relies on.
class AccessControl {
public:
    virtual ~AccessControl() = default;
    // The security identifier of `name`; fails with the platform's message when it does not resolve.
    virtual ResolvedName Resolve(const std::u16string& name) = 0;
    // The directory at `path` (an absolute path on a local drive, see directory_path.h) itself.
    // Refuses, with its reason, a path whose last part is a link or junction, a path that reaches
    // its directory through a link in an earlier part, and a path that names a file.
    virtual std::unique_ptr<OpenDirectory> Open(const std::u16string& path) = 0;
};

using AccessControlSeam = Seam<AccessControl>;

}  // namespace Korvanel::Daemon::Windows::Bridge::User

template <>
Korvanel::Daemon::Windows::Bridge::User::AccessControl&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::User::AccessControl>::Platform();
