#pragma once

#include <cstdint>

namespace Korvanel::Daemon::Windows::Bridge::Process {

class Process;

// Measures one process afresh on every call; holds nothing between calls.
class ResourceUsage {
public:
    explicit ResourceUsage(const Process& process) noexcept : process_(process) {}

    // The share of the whole machine's processor capacity over a 500 ms sample, not clamped.
    double GetCpuPercentage() const;
    // The private working set of this very process, in whole MiB.
    std::int64_t GetRamMb() const;

private:
    const Process& process_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
