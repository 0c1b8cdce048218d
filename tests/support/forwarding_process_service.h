#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "process/platform/process_service.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// The system's own process service with every call passed on to it: a double that watches or
// steers a few calls derives from this and overrides those alone.
class ForwardingProcessService : public Process::Platform::ProcessService {
public:
    std::vector<Process::Platform::SnapshotEntry> Snapshot() override { return real_.Snapshot(); }
    std::vector<Process::Platform::TableEntry> ReadProcessTable() override { return real_.ReadProcessTable(); }
    std::unique_ptr<Process::Platform::NativeProcess> Open(std::int32_t id, Process::Platform::Access access) override {
        return real_.Open(id, access);
    }
    std::int32_t CurrentProcessId() override { return real_.CurrentProcessId(); }
    std::int32_t LogicalProcessorCount() override { return real_.LogicalProcessorCount(); }
    Process::Platform::CreationTime Now() override { return real_.Now(); }
    std::optional<double> SystemInformationPrivateWorkingSet(std::int32_t id) override {
        return real_.SystemInformationPrivateWorkingSet(id);
    }
    double PerformanceCounterPrivateWorkingSet(std::int32_t id) override {
        return real_.PerformanceCounterPrivateWorkingSet(id);
    }

protected:
    Process::Platform::ProcessService& real_ = Process::Platform::ProcessServiceSeam::Platform();
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
