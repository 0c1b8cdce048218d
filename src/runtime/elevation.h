#pragma once

#include <cstdint>
#include <optional>

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Runtime {

// What the elevation test needs to know of the caller's security token.
struct TokenFacts {
    struct GroupState {
        bool enabled = false;
        bool denyOnly = false;
    };
    bool userIsLocalSystem = false;
    // The built-in Administrators group as the token holds it; absent when it is not in the token.
    std::optional<GroupState> administrators;
};

// Seam: the security token of the calling thread (its impersonation token) or else the process.
class SecurityToken {
public:
    virtual ~SecurityToken() = default;
    virtual TokenFacts ReadCallerToken() = 0;
};

using SecurityTokenSeam = Seam<SecurityToken>;

// The local system account is elevated; otherwise a token is elevated when it holds the built-in
// Administrators group enabled and not for deny only (a filtered administrator token holds it
// for deny only).
bool IsElevated(const TokenFacts& token) noexcept;

class DLLInterface {
public:
    DLLInterface() = delete;
    static std::uint64_t IsRunningWithElevatedPermissions() noexcept;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Runtime

template <>
Korvanel::Daemon::Windows::Bridge::Runtime::SecurityToken&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Runtime::SecurityToken>::Platform();
