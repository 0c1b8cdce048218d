#pragma once

#include <string>

#include "secret_text.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

// One local account by name; each operation asks the account database afresh. The lower-case
// operations keep the design's names; `delete_` is its `delete`, a word that C++ keeps for itself.
class User {
public:
    explicit User(std::u16string name) : name_(std::move(name)) {}
    const std::u16string& getName() const noexcept { return name_; }
    void delete_() const;
    void setPassword(const SecretText& password) const;
    void assignPermissions(const std::u16string& directoryPath) const;
    // Changes nothing: neither the account nor the directory is looked at.
    void setHomeDirectory(const std::u16string&) const noexcept {}

private:
    std::u16string name_;
};

class Users {
public:
    Users() = delete;
    static User Get(std::u16string name) { return User(std::move(name)); }
    static bool exists(const std::u16string& name) noexcept;
    // Does not test whether the name is taken; the database says so.
    static User Create(const std::u16string& name, const SecretText& password);
};

}  // namespace Korvanel::Daemon::Windows::Bridge::User
