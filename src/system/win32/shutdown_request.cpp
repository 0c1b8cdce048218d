#include <windows.h>

#include "system/operating_system.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::OperatingSystem {

namespace {
// No privilege is enabled and nothing is forced: the host must already hold the right.
class ExitWindowsRequest final : public ShutdownRequest {
public:
    void Request(std::uint32_t flags, std::uint32_t reason) override {
        if (!::ExitWindowsEx(flags, reason)) Win32::ThrowLastError();
    }
};
}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::OperatingSystem

template <>
Korvanel::Daemon::Windows::Bridge::OperatingSystem::ShutdownRequest&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::OperatingSystem::ShutdownRequest>::Platform() {
    static Korvanel::Daemon::Windows::Bridge::OperatingSystem::ExitWindowsRequest request;
    return request;
}
