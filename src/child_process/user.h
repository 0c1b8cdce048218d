#pragma once

#include <memory>
#include <optional>
#include <string>

#include "secret_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// The account a child is started under. The password is held only as a SecretText, which is
// wiped once the start is over.
class User {
public:
    User(std::optional<std::u16string> name, const std::optional<std::u16string>& password)
        : name_(std::move(name)), password_(password ? std::make_shared<SecretText>(*password) : nullptr) {}

    const std::optional<std::u16string>& GetName() const noexcept { return name_; }
    // The password as the platform's start takes it; fails when it is absent.
    const SecretText& GetSecurePasswordString() const;
    bool HasPassword() const noexcept { return password_ != nullptr; }
    // Wipes the password; the credentials serve the start alone.
    void ForgetPassword() noexcept {
        if (password_) password_->Wipe();
        password_.reset();
    }

private:
    std::optional<std::u16string> name_;
    std::shared_ptr<SecretText> password_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
