#include "process/process.h"

#include "ascii_text.h"
#include "process/command_line.h"
#include "process/process_tree.h"
#include "process/processes.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

using Platform::Access;
using Platform::ProcessServiceSeam;

namespace {

std::optional<Platform::CreationTime> CreationTimeOf(std::int32_t id) {
    try {
        return ProcessServiceSeam::Current().Open(id, Access::Query)->GetCreationTime();
    } catch (const Failure&) {
        return std::nullopt;  // gone or refused: unknown
    }
}

}  // namespace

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
    return WithoutTrailingBackslash(GetNative(Access::Query | Access::ReadMemory)->ReadStartParameters().workingDirectory);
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

std::vector<Process> Process::GetChildren() const { return GetChildren(CreationTimeOf(id_)); }

std::vector<Process> Process::GetChildren(std::optional<Platform::CreationTime> creationTime) const {
    std::vector<Process> children;
    for (const ChildHandle& child : OpenChildren(id_, creationTime, Access::Query)) children.emplace_back(child.id);
    return children;
}

void Process::Kill() const {
    auto native = GetNative(killAccess);
    // Children are listed while the process still lives, so that its id still names it.
    auto children = OpenChildren(id_, native->GetCreationTime(), killAccess);
    native->Terminate();
    KillChildren(children);
}

PriorityClass Process::GetPriority() const { return GetNative()->GetPriority(); }

void Process::SetPriority(PriorityClass priority) const {
    GetNative(Access::SetInformation)->SetPriority(priority);
}

ProcessResult Process::Describe() const {
    auto native = GetNative(Access::Query | Access::ReadMemory);
    ProcessResult record = DescribeNative(*native, native->ShortName());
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

ProcessResult DescribeNative(Platform::NativeProcess& native, std::u16string name) {
    auto parameters = native.ReadStartParameters();
    ProcessResult record;
    record.id = native.Id();
    record.name = std::move(name);
    record.fileName = std::move(parameters.fileName);
    record.arguments = SplitArguments(ArgumentText(parameters.commandLine));
    record.workingDirectory = WithoutTrailingBackslash(std::move(parameters.workingDirectory));
    return record;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
