#pragma once

#include <memory>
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

// One directory, opened once: its list is read and written through that one opening, so that
// a link or a rename at its path in between reaches nothing else.
class OpenDirectory {
public:
    virtual ~OpenDirectory() = default;
    virtual AccessList ReadAccessList() = 0;
    // Writes the discretionary list alone, with the protection it names; owner, group and audit
    // list stay as they are.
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
