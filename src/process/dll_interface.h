#pragma once

#include <cstdint>

namespace Korvanel::Daemon::Windows::Bridge::Process {

// The process exports; each runs in the call frame and returns its result's index.
class DLLInterface {
public:
    DLLInterface() = delete;

    static std::uint64_t GetAllProcesses() noexcept;
    static std::uint64_t GetProcess(std::int32_t id) noexcept;
    static std::uint64_t ProcessExists(std::int32_t id) noexcept;
    static std::uint64_t ProcessHasExited(std::int32_t id) noexcept;
    static std::uint64_t KillProcess(std::int32_t id) noexcept;
    static std::uint64_t GetProcessChildren(std::int32_t id) noexcept;
    static std::uint64_t getProcessPriority(std::int32_t id) noexcept;
    // A number that is no priority class selects Normal.
    static std::uint64_t SetProcessPriority(std::int32_t id, std::int32_t priority) noexcept;
    // Samples for 500 ms.
    static std::uint64_t GetProcessResourceUsageCpuPercentage(std::int32_t id) noexcept;
    // Whole MiB, stored as a float.
    static std::uint64_t GetProcessResourceUsageRamMb(std::int32_t id) noexcept;
    static std::uint64_t SetProcessProcessorAffinity(std::int32_t id, std::int64_t mask) noexcept;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
