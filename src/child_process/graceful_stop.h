#pragma once

#include <cstdint>
#include <string>

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// Asks the registered child `id` to end (a console control event and a close message to its
// windows) and waits up to `timeoutMilliseconds` for it; when it has not ended by then, it and
// the processes it started are killed as a kill does. "exited" when the child ended by itself,
// so that its exit code is its own; "killed" otherwise. A timeout below 0 and a child that has
// ended already are refused before anything is asked; a request that could not be made is a
// failure, and nothing is killed.
std::u16string StopGracefully(std::int32_t id, std::int32_t timeoutMilliseconds);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
