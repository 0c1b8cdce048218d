#include "process/process.h"

#include "ascii_text.h"
#include "process/command_line.h"
#include "process/process_table.h"
#include "process/process_tree.h"
#include "process/processes.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

using Platform::Access;
using Platform::ProcessServiceSeam;

std::unique_ptr<Platform::NativeProcess> Process::GetNative(Access access) const {
    return ProcessServiceSeam::Current().Open(id_, access);
}

std::u16string Process::GetName() const { return GetNative()->ShortName(); }

std::u16string Process::GetFileName() const {
    return GetNative(Access::Query | Access::ReadMemory)->ReadStartParameters().fileName;
}

std::vector<std::u16string> Process::GetArguments() const {
    const auto parameters = GetNative(Access::Query | Access::ReadMemory)->ReadStartParameters();
    return SplitArguments(ArgumentText(parameters.commandLine));
}

std::u16string Process::GetWorkingDirectory() const {
    return WithoutTrailingBackslash(
        GetNative(Access::Query | Access::ReadMemory)->ReadStartParameters().workingDirectory);
}

bool Process::HasExited() const {
    if (!Processes::Exists(id_)) return true;
    try {
        return GetNative()->HasExited();
    } catch (const Failure& failure) {
        // Ended between the existence test and the lookup: it has exited.
        if (Platform::IsNotRunning(failure)) return true;
        throw;
    }
}

std::vector<Process> Process::GetChildren() const { return GetChildren(std::nullopt); }

std::vector<Process> Process::GetChildren(std::optional<Platform::CreationTime> creationTime) const {
    const auto ids = ProcessServiceSeam::Current().QueryChildIds(id_);
    if (ids.empty()) return {};
    // One reading of the process table, taken after the query, tells each listed process's
    // recorded parent and creation time, and this process's own while it lives: no process is
    // opened. A listed process that has gone by then is left out.
    const auto table = ProcessTable::Read();
    if (!creationTime) {
        if (const auto* self = table.Find(id_)) creationTime = self->created;
    }
    std::vector<Process> children;
    children.reserve(ids.size());
    for (const std::int32_t id : ids) {
        const auto* entry = table.Find(id);
        if (entry != nullptr && IsChildOf(*entry, id_, creationTime)) children.emplace_back(id);
    }
    return children;
}

void Process::Kill() const {
    // The root needs the right to terminate alone; waiting on it is taken where it allows.
    const auto native = GetNative(Access::Query | Access::Terminate);
    KillTree(*native);
}

PriorityClass Process::GetPriority() const { return GetNative()->GetPriority(); }

void Process::SetPriority(PriorityClass priority) const { GetNative(Access::SetInformation)->SetPriority(priority); }

ProcessResult Process::Describe() const {
    auto native = GetNative(Access::Query | Access::ReadMemory);
    ProcessResult record = DescribeNative(*native, std::nullopt);
    if (native->HasExited()) throw Platform::NotRunningFailure(id_);
    return record;
}

void Process::SetProcessorAffinity(std::int64_t mask) const {
    auto native = GetNative();
    auto threads = threads_.getAll(*native);
    // Every live process has a thread; none listed means it ended before the listing.
    if (threads.empty() && native->HasExited()) throw Platform::NotRunningFailure(id_);
    for (auto& thread : threads) {
        try {
            thread.SetProcessorAffinity(mask);
        } catch (const Failure&) {
            // A thread that has ended since the listing is no longer one of the process's; the
            // rest still get the mask, unless the whole process has ended with it.
            if (!thread.HasEnded()) throw;
            if (native->HasExited()) throw Platform::NotRunningFailure(id_);
        }
    }
}

void Process::SetProcessorAffinity(const std::vector<const Hardware::Processor::Processor*>& processors) const {
    SetProcessorAffinity(Hardware::Processor::Processors::ToMask(processors));
}

std::u16string JoinProcessIds(const std::vector<Process>& processes) {
    std::u16string text;
    for (const Process& process : processes) {
        if (!text.empty()) text.push_back(u',');
        AppendDecimal(text, process.GetId());
    }
    return text;
}

ProcessResult DescribeNative(Platform::NativeProcess& native, std::optional<std::u16string_view> snapshotName) {
    auto parameters = native.ReadStartParameters();
    ProcessResult record;
    record.id = native.Id();
    // A process that is still being created is in the snapshot before its name is; its image
    // path already tells the name.
    if (!parameters.fileName.empty()) {
        record.name = ShortNameOf(parameters.fileName);
    } else {
        record.name = snapshotName ? ShortNameOf(*snapshotName) : native.ShortName();
    }
    record.fileName = std::move(parameters.fileName);
    record.arguments = SplitArguments(ArgumentText(parameters.commandLine));
    record.workingDirectory = WithoutTrailingBackslash(std::move(parameters.workingDirectory));
    return record;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
