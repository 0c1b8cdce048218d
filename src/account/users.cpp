#include "account/users.h"

#include "account/account_database.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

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

void User::assignPermissions(const std::u16string& directoryPath) const {
    AccessControlSeam::Current().GrantFullControl(name_, directoryPath);
}

bool Users::exists(const std::u16string& name) noexcept { return AccountDatabaseSeam::Current().UserExists(name); }

User Users::Create(const std::u16string& name, const SecretText& password) {
    AccountDatabaseSeam::Current().AddUser(name, password);
    return Get(name);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
