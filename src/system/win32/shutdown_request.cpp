#include <windows.h>

#include <atomic>

#include "system/operating_system.h"
#include "win32/system_failure.h"
#include "win32/system_library.h"

namespace Korvanel::Daemon::Windows::Bridge::OperatingSystem {

namespace {

using ExitWindowsFunction = BOOL(WINAPI*)(UINT flags, DWORD reason);

// user32 is loaded only when a shutdown or restart is asked for: loading it connects the process
// to a window station and takes desktop heap, which a daemon running as a service should not pay
// for otherwise. A failed load is retried by the next request.
ExitWindowsFunction LoadedExitWindowsEx() {
    static std::atomic<ExitWindowsFunction> loaded{nullptr};
    if (ExitWindowsFunction function = loaded.load(std::memory_order_acquire)) return function;
    const auto function = Win32::SystemFunctionAs<ExitWindowsFunction>(L"user32.dll", "ExitWindowsEx");
    loaded.store(function, std::memory_order_release);
    return function;
}

// No privilege is enabled and nothing is forced: the host must already hold the right.
class ExitWindowsRequest final : public ShutdownRequest {
public:
    void Request(std::uint32_t flags, std::uint32_t reason) override {
        if (!LoadedExitWindowsEx()(flags, reason)) Win32::ThrowLastError();
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::OperatingSystem

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::OperatingSystem::ExitWindowsRequest platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::OperatingSystem::ShutdownRequest& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::OperatingSystem::ShutdownRequest>::Platform() {
    return platform;
}
