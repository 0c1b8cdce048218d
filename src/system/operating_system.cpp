#include "system/operating_system.h"

#include "result/call_frame.h"

namespace Korvanel::Daemon::Windows::Bridge::OperatingSystem {

namespace {

constexpr std::uint32_t Value(OperatingSystem::ExitWindows flags) { return static_cast<std::uint32_t>(flags); }
constexpr std::uint32_t Value(OperatingSystem::ShutdownReason reason) { return static_cast<std::uint32_t>(reason); }

// Major and minor "other", planned: 0x80000000.
constexpr std::uint32_t plannedReason = Value(OperatingSystem::ShutdownReason::MajorOther) |
                                        Value(OperatingSystem::ShutdownReason::MinorOther) |
                                        Value(OperatingSystem::ShutdownReason::FlagPlanned);

}  // namespace

std::uint64_t OperatingSystem::Shutdown() noexcept {
    return Result::RunFrame(
        [] { ShutdownRequestSeam::Current().Request(Value(ExitWindows::ShutDown), plannedReason); });
}

std::uint64_t OperatingSystem::Reboot() noexcept {
    return Result::RunFrame([] { ShutdownRequestSeam::Current().Request(Value(ExitWindows::Reboot), plannedReason); });
}

}  // namespace Korvanel::Daemon::Windows::Bridge::OperatingSystem
