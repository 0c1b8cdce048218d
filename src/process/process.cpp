#include "process/process.h"

#include "ascii_text.h"
#include "error_code.h"
#include "process/command_line.h"
#include "process/process_table.h"
#include "process/process_tree.h"
#include "process/processes.h"
#include "process/started_records.h"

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
    // No process has a negative id, so none records one as its parent.
    if (id_ < 0) return {};
    // One reading of the process table tells every process's recorded parent and creation time,
    // and this process's own while it lives: no process is opened.
    const auto table = ProcessTable::Read();
    if (!creationTime) {
        if (const auto* self = table.Find(id_)) creationTime = self->created;
    }
    std::vector<Process> children;
    for (const auto* entry : table.ChildrenOf(id_, creationTime)) children.emplace_back(entry->id);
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
    if (auto record = DescribeStarted(*native, std::nullopt)) {
        if (native->HasExited()) throw Platform::NotRunningFailure(id_);
        return std::move(*record);
    }
    std::vector<StartingProcess> starting(1);
    starting[0].native = std::move(native);
    DescribeOnceStarted(starting);
    if (starting[0].record) return std::move(*starting[0].record);
    if (starting[0].native->HasExited()) throw Platform::NotRunningFailure(id_);
    std::u16string message = u"The process with the id ";
    AppendDecimal(message, id_);
    message += u" has not finished starting";
    throw Failure(std::move(message), ErrorCode::InvalidState);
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

ProcessResult DescribeNative(Platform::NativeProcess& native, Platform::StartParameters parameters,
                             std::optional<std::u16string_view> snapshotName) {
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
