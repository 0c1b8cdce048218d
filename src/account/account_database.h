#pragma once

#include <string>

#include "secret_text.h"
#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

// Seam: the machine's local account database.
class AccountDatabase {
public:
    virtual ~AccountDatabase() = default;
    // Whether `name` is a user account (not a group). Any failure reads as false.
    virtual bool UserExists(const std::u16string& name) noexcept = 0;
    // Fails with the database's message when it does not know the name.
    virtual void RequireAccount(const std::u16string& name) = 0;
    // Sets the name and the password and nothing else.
    virtual void AddUser(const std::u16string& name, const SecretText& password) = 0;
    virtual void RemoveUser(const std::u16string& name) = 0;
    virtual void SetPassword(const std::u16string& name, const SecretText& password) = 0;
};

using AccountDatabaseSeam = Seam<AccountDatabase>;

}  // namespace Korvanel::Daemon::Windows::Bridge::User

template <>
Korvanel::Daemon::Windows::Bridge::User::AccountDatabase&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::User::AccountDatabase>::Platform();
