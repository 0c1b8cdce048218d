#include "child_process/graceful_stop.h"

#include "ascii_text.h"
#include "child_process/child_processes.h"
#include "error_code.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

std::u16string StopGracefully(std::int32_t id, std::int32_t timeoutMilliseconds) {
    if (timeoutMilliseconds < 0) {
        std::u16string message = u"The timeout of the stop of child process ";
        AppendDecimal(message, id);
        message += u" is below 0: ";
        AppendDecimal(message, timeoutMilliseconds);
        throw Failure(std::move(message), ErrorCode::InvalidParameter);
    }
    const auto child = ChildProcesses::Require(id);
    auto& native = child->GetNative();
    // As a kill refuses it: there is nothing left to ask, and no answer of the child's to give.
    if (native.HasEnded()) throw Failure(u"The child process has exited", ErrorCode::InvalidState);
    native.AskToEnd(child->LeadsNewProcessGroup() ? Platform::ConsoleControl::Break
                                                  : Platform::ConsoleControl::Interrupt);
    if (native.WaitForExitWithin(static_cast<std::uint32_t>(timeoutMilliseconds))) return u"exited";
    // A child that ends by itself after the wait and before the kill has exited all the same.
    return child->KillUnlessEnded() ? u"killed" : u"exited";
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
