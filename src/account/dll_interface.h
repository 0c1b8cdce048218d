#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result/text_argument.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

using Result::SecretArgument;
using Result::TextArgument;

// The account exports. A password is read once, into the SecretText that is wiped when the
// call is over; it reaches no result or message. Text arguments are converted inside the call
// frame. An absent password is refused rather than taken as an empty one.
class DLLInterface {
public:
    DLLInterface() = delete;
    static std::uint64_t UserExists(const TextArgument& name) noexcept;
    static std::uint64_t SetUserPassword(const TextArgument& name, const SecretArgument& password) noexcept;
    static std::uint64_t DeleteUser(const TextArgument& name) noexcept;
    static std::uint64_t SetHomeDirectory(const TextArgument& name, const TextArgument& directory) noexcept;
    static std::uint64_t CreateUser(const TextArgument& name, const SecretArgument& password) noexcept;
    static std::uint64_t AssignPermissions(const TextArgument& name, const TextArgument& directory) noexcept;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::User
