#include "process/platform/process_service.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform {

Failure NotRunningFailure(std::int32_t id) {
    std::u16string message = u"No running process has the id ";
    for (char c : std::to_string(id)) message.push_back(static_cast<char16_t>(c));
    return Failure(std::move(message), std::nullopt, Failure::Kind::NotRunning);
}

bool IsNotRunning(const Failure& failure) noexcept { return failure.GetKind() == Failure::Kind::NotRunning; }

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform
