#include "runtime/elevation.h"

#include "result/call_frame.h"

namespace Korvanel::Daemon::Windows::Bridge::Runtime {

bool IsElevated(const TokenFacts& token) noexcept {
    if (token.userIsLocalSystem) return true;
    return token.administrators && token.administrators->enabled && !token.administrators->denyOnly;
}

std::uint64_t DLLInterface::IsRunningWithElevatedPermissions() noexcept {
    return Result::RunFrame([] { return IsElevated(SecurityTokenSeam::Current().ReadCallerToken()); });
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Runtime
