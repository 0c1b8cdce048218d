#pragma once

#include <cstdint>

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::OperatingSystem {

// Seam: the platform's shutdown service (user32 ExitWindowsEx, loaded when first asked for).
class ShutdownRequest {
public:
    virtual ~ShutdownRequest() = default;
    // Hands the request over and returns at once; fails when the platform refuses it.
    virtual void Request(std::uint32_t flags, std::uint32_t reason) = 0;
};

using ShutdownRequestSeam = Seam<ShutdownRequest>;

// Shutdown and restart, each an exported call of its own.
class OperatingSystem {
public:
    OperatingSystem() = delete;

    // The design's two flag sets, member for member, with the values of the platform's EWX_ and
    // SHTDN_REASON_ constants (this header is portable and includes no Windows header).
    enum class ExitWindows : std::uint32_t {
        LogOff = 0,
        ShutDown = 1,
        Reboot = 2,
        Force = 4,
        PowerOff = 8,
        ForceIfHung = 0x10,
        RestartApps = 0x40,
    };

    // All 36 of the design's reasons, although the library asks with one combination only: a
    // reason is one major value, one minor value and any of the flags, or-ed together.
    enum class ShutdownReason : std::uint32_t {
        MajorOther = 0x00000000,
        MajorHardware = 0x00010000,
        MajorOperatingSystem = 0x00020000,
        MajorSoftware = 0x00030000,
        MajorApplication = 0x00040000,
        MajorSystem = 0x00050000,
        MajorPower = 0x00060000,
        MajorLegacyApi = 0x00070000,
        MinorOther = 0x00,
        MinorMaintenance = 0x01,
        MinorInstallation = 0x02,
        MinorUpgrade = 0x03,
        MinorReconfig = 0x04,
        MinorHung = 0x05,
        MinorUnstable = 0x06,
        MinorDisk = 0x07,
        MinorProcessor = 0x08,
        MinorNetworkCard = 0x09,
        MinorPowerSupply = 0x0A,
        MinorCordUnplugged = 0x0B,
        MinorEnvironment = 0x0C,
        MinorHardwareDriver = 0x0D,
        MinorOtherDriver = 0x0E,
        MinorBlueScreen = 0x0F,
        MinorServicePack = 0x10,
        MinorHotfix = 0x11,
        MinorSecurityFix = 0x12,
        MinorSecurity = 0x13,
        MinorNetworkConnectivity = 0x14,
        MinorWMI = 0x15,
        MinorServicePackUninstall = 0x16,
        MinorSecurityFixUninstall = 0x18,
        MinorMMC = 0x19,
        MinorTermSrv = 0x20,
        FlagUserDefined = 0x40000000,
        FlagPlanned = 0x80000000,
    };

    // A planned shutdown (flags ShutDown, reason MajorOther | MinorOther | FlagPlanned); nothing forced.
    static std::uint64_t Shutdown() noexcept;
    // A planned restart, the same with Reboot.
    static std::uint64_t Reboot() noexcept;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::OperatingSystem

template <>
Korvanel::Daemon::Windows::Bridge::OperatingSystem::ShutdownRequest& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::OperatingSystem::ShutdownRequest>::Platform();
