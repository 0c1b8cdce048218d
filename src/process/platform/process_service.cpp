#include "process/platform/process_service.h"

#include "ascii_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform {

Failure NotRunningFailure(std::int32_t id) {
    std::u16string message = u"No running process has the id ";
    AppendDecimal(message, id);
    // The system's own code for an id that names no process (OpenProcess gives it).
    return Failure(std::move(message), ErrorCode::InvalidParameter, Failure::Kind::NotRunning);
}

bool IsNotRunning(const Failure& failure) noexcept { return failure.GetKind() == Failure::Kind::NotRunning; }

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform
