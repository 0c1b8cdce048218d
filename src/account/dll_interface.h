#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Korvanel::Daemon::Windows::Bridge::User {

using OptionalText = std::optional<std::u16string>;

// The account exports. Passwords are read once into a buffer that is wiped after the call;
// they reach no result or message.
class DLLInterface {
public:
    DLLInterface() = delete;
    static std::uint64_t UserExists(const OptionalText& name) noexcept;
    static std::uint64_t SetUserPassword(const OptionalText& name, const OptionalText& password) noexcept;
    static std::uint64_t DeleteUser(const OptionalText& name) noexcept;
    static std::uint64_t SetHomeDirectory(const OptionalText& name, const OptionalText& directory) noexcept;
    static std::uint64_t CreateUser(const OptionalText& name, const OptionalText& password) noexcept;
    static std::uint64_t AssignPermissions(const OptionalText& name, const OptionalText& directory) noexcept;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::User
