#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/platform/process_service.h"
#include "process/processors.h"
#include "result/process_result.h"
#include "process/resource_usage.h"
#include "process/thread/process_threads.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

// Any process of the machine, named by its id alone. It holds no handle and caches nothing:
// each operation looks the process up anew.
class Process {
public:
    explicit Process(std::int32_t id) noexcept : id_(id), threads_(*this), resourceUsage_(*this) {}
    // The companions refer back to their own wrapper, so a copy makes its own.
    Process(const Process& other) noexcept : Process(other.id_) {}
    Process& operator=(const Process& other) noexcept {
        id_ = other.id_;
        return *this;
    }

    std::int32_t GetId() const noexcept { return id_; }
    // The platform process object for this id, opened for `access`.
    std::unique_ptr<Platform::NativeProcess> GetNative(Platform::Access access = Platform::Access::Query) const;

    std::u16string GetName() const;
    std::u16string GetFileName() const;
    std::vector<std::u16string> GetArguments() const;
    std::u16string GetWorkingDirectory() const;
    bool HasExited() const;

    // The processes that one reading of the process table shows recording this id as their
    // parent, in the table's order; none for a negative id. When this process's creation time can
    // be known (it is alive, or the caller holds it), a process created before it is another's
    // orphan whose parent id was reused, and is left out.
    std::vector<Process> GetChildren() const;
    std::vector<Process> GetChildren(std::optional<Platform::CreationTime> creationTime) const;

    // Terminates this process, then its tree, each process before its own children, and the
    // processes that members start during the walk (process_tree.h).
    void Kill() const;

    PriorityClass GetPriority() const;
    void SetPriority(PriorityClass priority) const;

    // The record of this process, read through one lookup once it has started (started_records.h):
    // a process still starting past the bound fails.
    ProcessResult Describe() const;

    const ProcessThread::ProcessThreads& GetThreads() const noexcept { return threads_; }
    const ResourceUsage& GetResourceUsage() const noexcept { return resourceUsage_; }
    // Gives every thread of a new snapshot the mask, in snapshot order, stopping at the first
    // refusal; a thread that has ended meanwhile is skipped, and a process that has ended gives
    // the not-running failure. The process's own mask is left as it is.
    void SetProcessorAffinity(std::int64_t mask) const;
    void SetProcessorAffinity(const std::vector<const Hardware::Processor::Processor*>& processors) const;

private:
    std::int32_t id_;
    ProcessThread::ProcessThreads threads_;
    ResourceUsage resourceUsage_;
};

// Ids in decimal joined by ","; the empty text for none.
std::u16string JoinProcessIds(const std::vector<Process>& processes);

// The record of an opened process from its start parameters. Its name is the last part of its
// image path; where the path cannot be read, the snapshot's name `snapshotName` (the listing's) or
// else the platform's.
ProcessResult DescribeNative(Platform::NativeProcess& native, Platform::StartParameters parameters,
                             std::optional<std::u16string_view> snapshotName);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
