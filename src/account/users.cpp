#include "account/users.h"

#include "account/access_control.h"
#include "account/access_list.h"
#include "account/account_database.h"
#include "account/directory_path.h"
#include "account/directory_tree.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

// Only accounts and groups receive an entry: a name that stands for a domain or a computer (an
// empty name, the computer's own name) would grant to something that is no account at all.
void RequireAccountOrGroup(const std::u16string& name, NameKind kind) {
    switch (kind) {
        case NameKind::User:
        case NameKind::Group:
        case NameKind::Alias:
        case NameKind::WellKnownGroup: return;
        case NameKind::Domain:
            throw Failure(u"The name \"" + name + u"\" names a domain, not an account or group", ErrorCode::NoneMapped);
        case NameKind::Computer:
            throw Failure(u"The name \"" + name + u"\" names a computer, not an account or group",
                          ErrorCode::NoneMapped);
        default: throw Failure(u"The name \"" + name + u"\" names no account or group", ErrorCode::NoneMapped);
    }
}

}  // namespace

void User::delete_() const {
    auto& database = AccountDatabaseSeam::Current();
    database.RequireAccount(name_);
    database.RemoveUser(name_);
}

void User::setPassword(const SecretText& password) const {
    auto& database = AccountDatabaseSeam::Current();
    database.RequireAccount(name_);
    database.SetPassword(name_, password);
}

// The name is resolved to its security identifier before the directory is opened, and the entry is
// built by that identifier: the platform's name-based entry building gives some names meanings
// of its own and reorders the list. The directory is opened once and its list read and written
// through that one opening; nothing is written unless every step before succeeded. The system
// would pass the new entry on to what the directory holds by following every link, junction and
// second name of a file planted there; the library does that itself, within the tree alone.
void User::assignPermissions(const std::u16string& directoryPath) const {
    if (name_.empty()) throw Failure(u"The account name is missing", ErrorCode::InvalidParameter);
    RequireLocalDirectoryPath(directoryPath);
    auto& control = AccessControlSeam::Current();
    const ResolvedName resolved = control.Resolve(name_);
    RequireAccountOrGroup(name_, resolved.kind);
    const auto directory = control.Open(directoryPath);
    directory->WriteAccessList(WithFullControl(directory->ReadAccessList(), resolved.sid));
    PassOnInheritance(*directory, directoryPath);
}

bool Users::exists(const std::u16string& name) noexcept { return AccountDatabaseSeam::Current().UserExists(name); }

User Users::Create(const std::u16string& name, const SecretText& password) {
    AccountDatabaseSeam::Current().AddUser(name, password);
    return Get(name);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
