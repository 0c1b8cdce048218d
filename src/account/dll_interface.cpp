#include "account/dll_interface.h"

#include "account/users.h"
#include "result/call_frame.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

using Result::RunFrame;

namespace {

std::u16string NameOf(const TextArgument& name) { return name.Read().value_or(u""); }

}  // namespace

std::uint64_t DLLInterface::UserExists(const TextArgument& name) noexcept {
    return RunFrame([&] { return Users::exists(NameOf(name)); });
}

std::uint64_t DLLInterface::SetUserPassword(const TextArgument& name, const SecretArgument& password) noexcept {
    return RunFrame([&] {
        const std::u16string account = NameOf(name);
        const SecretText secret = RequirePassword(password.Read());
        Users::Get(account).setPassword(secret);
    });
}

std::uint64_t DLLInterface::DeleteUser(const TextArgument& name) noexcept {
    return RunFrame([&] { Users::Get(NameOf(name)).delete_(); });
}

std::uint64_t DLLInterface::SetHomeDirectory(const TextArgument& name, const TextArgument& directory) noexcept {
    return RunFrame([&] {
        const std::u16string account = NameOf(name);
        const std::u16string path = directory.Read().value_or(u"");
        Users::Get(account).setHomeDirectory(path);
    });
}

std::uint64_t DLLInterface::CreateUser(const TextArgument& name, const SecretArgument& password) noexcept {
    return RunFrame([&] {
        const std::u16string account = NameOf(name);
        const SecretText secret = RequirePassword(password.Read());
        Users::Create(account, secret);
    });
}

std::uint64_t DLLInterface::AssignPermissions(const TextArgument& name, const TextArgument& directory) noexcept {
    return RunFrame([&] {
        const std::u16string account = NameOf(name);
        const std::u16string path = directory.Read().value_or(u"");
        Users::Get(account).assignPermissions(path);
    });
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
