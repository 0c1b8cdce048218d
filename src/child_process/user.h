#pragma once

#include <optional>
#include <string>
#include <utility>

#include "secret_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// The account a child is started under. The password is held only as the SecretText it came
// in, until the start takes it.
class User {
public:
    User(std::optional<std::u16string> name, std::optional<SecretText> password)
        : name_(std::move(name)), password_(std::move(password)) {}

    const std::optional<std::u16string>& GetName() const noexcept { return name_; }
    // The password as the platform's start takes it, handed over: the credentials serve one
    // start, and the user holds the password no more. Fails when it is absent.
    SecretText GetSecurePasswordString();
    bool HasPassword() const noexcept { return password_.has_value(); }

private:
    std::optional<std::u16string> name_;
    std::optional<SecretText> password_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
