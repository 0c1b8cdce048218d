#include "result/registry_lock.h"

#include <windows.h>

namespace Korvanel::Daemon::Windows::Bridge::Result {

static_assert(sizeof(SRWLOCK) == sizeof(void*));

void RegistryLock::lock() noexcept { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

void RegistryLock::unlock() noexcept { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
