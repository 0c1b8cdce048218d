#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result/text_argument.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

using Result::TextArgument;

// The account exports. Passwords are read once into a buffer that is wiped after the call;
// they reach no result or message. Text arguments are converted inside the call frame.
class DLLInterface {
public:
    DLLInterface() = delete;
    static std::uint64_t UserExists(const TextArgument& name) noexcept;
    static std::uint64_t SetUserPassword(const TextArgument& name, const TextArgument& password) noexcept;
    static std::uint64_t DeleteUser(const TextArgument& name) noexcept;
    static std::uint64_t SetHomeDirectory(const TextArgument& name, const TextArgument& directory) noexcept;
    static std::uint64_t CreateUser(const TextArgument& name, const TextArgument& password) noexcept;
    static std::uint64_t AssignPermissions(const TextArgument& name, const TextArgument& directory) noexcept;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::User
