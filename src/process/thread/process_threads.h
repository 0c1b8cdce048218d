#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "process/processors.h"
#include "process/platform/process_service.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {
class Process;
}

namespace Korvanel::Daemon::Windows::Bridge::Process::ProcessThread {

// One thread of a process, as a snapshot found it, reached through the handle opened then.
class ProcessThread {
public:
    ProcessThread(const Process& process, std::unique_ptr<Platform::NativeThread> native)
        : process_(&process), native_(std::move(native)) {}

    std::int32_t GetId() const { return native_->Id(); }
    void SetIdealProcessor(std::int32_t processorNumber) { native_->SetIdealProcessor(processorNumber); }
    void SetProcessorAffinity(std::int64_t mask) { native_->SetAffinity(mask); }
    void SetProcessorAffinity(const std::vector<const Hardware::Processor::Processor*>& processors) {
        SetProcessorAffinity(Hardware::Processor::Processors::ToMask(processors));
    }
    // Thread priority levels pass through unchanged (-15, -2 ... 2, 15).
    std::int32_t getPriority() { return native_->GetPriority(); }
    void SetPriority(std::int32_t priority) { native_->SetPriority(priority); }
    // True once the thread has ended; operations on it then fail.
    bool HasEnded() { return native_->HasEnded(); }
    const Process& GetProcess() const noexcept { return *process_; }

private:
    Platform::NativeThread& getNative() { return *native_; }

    const Process* process_;
    std::unique_ptr<Platform::NativeThread> native_;
};

// The threads of one process; every query takes a new snapshot.
class ProcessThreads {
public:
    explicit ProcessThreads(const Process& process) noexcept : process_(process) {}

    std::vector<ProcessThread> getAll() const;
    // The threads of the process as `native`, already looked up, has them now.
    std::vector<ProcessThread> getAll(Platform::NativeProcess& native) const;
    // The thread with that id in a new snapshot; none is no failure.
    std::optional<ProcessThread> get(std::int32_t id) const;

private:
    const Process& process_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ProcessThread
