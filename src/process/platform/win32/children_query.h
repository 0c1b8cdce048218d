#pragma once

#include <cstdint>
#include <vector>

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// The ids of the Win32_Process rows whose ParentProcessID is `parentId`, in the management
// service's order.
std::vector<std::int32_t> ChildIdsOf(std::int32_t parentId);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
