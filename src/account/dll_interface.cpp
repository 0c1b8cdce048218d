#include "account/dll_interface.h"

#include "account/users.h"
#include "result/call_frame.h"
#include "result/failure.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

using Result::RunFrame;

namespace {

// A missing password is refused rather than taken as an empty one.
SecretText PasswordOf(const OptionalText& password) {
    if (!password) throw Failure(u"The password of the account is missing");
    return SecretText(*password);
}

}  // namespace

std::uint64_t DLLInterface::UserExists(const OptionalText& name) noexcept {
    return RunFrame([&] { return Users::exists(name.value_or(u"")); });
}

std::uint64_t DLLInterface::SetUserPassword(const OptionalText& name, const OptionalText& password) noexcept {
    return RunFrame([&] { Users::Get(name.value_or(u"")).setPassword(PasswordOf(password)); });
}

std::uint64_t DLLInterface::DeleteUser(const OptionalText& name) noexcept {
    return RunFrame([&] { Users::Get(name.value_or(u"")).delete_(); });
}

std::uint64_t DLLInterface::SetHomeDirectory(const OptionalText& name, const OptionalText& directory) noexcept {
    return RunFrame([&] { Users::Get(name.value_or(u"")).setHomeDirectory(directory.value_or(u"")); });
}

std::uint64_t DLLInterface::CreateUser(const OptionalText& name, const OptionalText& password) noexcept {
    return RunFrame([&] { Users::Create(name.value_or(u""), PasswordOf(password)); });
}

std::uint64_t DLLInterface::AssignPermissions(const OptionalText& name, const OptionalText& directory) noexcept {
    return RunFrame([&] { Users::Get(name.value_or(u"")).assignPermissions(directory.value_or(u"")); });
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
