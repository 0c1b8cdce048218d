#pragma once

#include <cstdint>
#include <vector>

#include "process/process.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

// Queries over all processes of the machine; keeps nothing.
class Processes {
public:
    Processes() = delete;

    static Process Get(std::int32_t id) noexcept { return Process(id); }
    // From a snapshot, so the answer does not depend on access rights.
    static bool Exists(std::int32_t id);
    static std::vector<Process> GetAll();
    // One record per process of a snapshot, in its order. A process that has ended by the time
    // it is opened is left out; one that refuses to be read keeps empty start parameters; one
    // still starting is read once it has started, and left out when it has not within a short
    // bound (started_records.h).
    static std::vector<ProcessResult> DescribeAll();
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
