#pragma once

#include <windows.h>

#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// The failure of a status of the management service: "Management service error 0x…", with the
// system's text for the code, or the service's own where the system's table has none.
Failure ManagementFailure(HRESULT status);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
