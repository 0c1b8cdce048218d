#include "boundary/boundary.h"
#include "runtime/elevation.h"
#include "system/operating_system.h"

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Boundary::GuardResult;

// The machine and the runtime the library runs in: the elevation test, shutdown and restart.
extern "C" {

uint64_t isRunningWithElevatedPermissions(void) {
    return GuardResult([] { return Bridge::Runtime::DLLInterface::IsRunningWithElevatedPermissions(); });
}

uint64_t shutdownOperatingSystem(void) {
    return GuardResult([] { return Bridge::OperatingSystem::OperatingSystem::Shutdown(); });
}

uint64_t rebootOperatingSystem(void) {
    return GuardResult([] { return Bridge::OperatingSystem::OperatingSystem::Reboot(); });
}

}  // extern "C"
