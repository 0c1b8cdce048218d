#pragma once

#include <set>
#include <string>
#include <vector>

#include "account/account_database.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// Accounts in memory; the password only ever reaches this double.
class FakeAccounts final : public User::AccountDatabase {
public:
    std::set<std::u16string> users;
    std::vector<std::string> calls;
    bool UserExists(const std::u16string& name) noexcept override { return users.count(name) != 0; }
    void RequireAccount(const std::u16string& name) override {
        calls.push_back("lookup");
        if (!users.count(name)) throw Failure(u"The user name could not be found", 2221);
    }
    void AddUser(const std::u16string& name, const SecretText&) override {
        calls.push_back("add");
        if (!users.insert(name).second) throw Failure(u"The account already exists", 2224);
    }
    void RemoveUser(const std::u16string& name) override {
        calls.push_back("remove");
        users.erase(name);
    }
    void SetPassword(const std::u16string&, const SecretText&) override { calls.push_back("password"); }
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
