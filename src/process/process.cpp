#include "process/process.h"

#include "process/command_line.h"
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
    for (std::int32_t childId : ProcessServiceSeam::Current().QueryChildIds(id_)) {
        // The idle process records itself as its parent; no process is its own child.
        if (childId == id_) continue;
        if (creationTime) {
            const auto childTime = CreationTimeOf(childId);
            if (childTime && *childTime < *creationTime) continue;
        }
        children.emplace_back(childId);
    }
    return children;
}

void Process::Kill() const { KillTree(false); }

void Process::KillTree(bool isDescendant) const {
    std::unique_ptr<Platform::NativeProcess> native;
    try {
        native = GetNative(Access::Query | Access::Terminate);
    } catch (const Failure& failure) {
        // A descendant that ended by itself before its turn is already where the walk would put it.
        if (isDescendant && Platform::IsNotRunning(failure)) return;
        throw;
    }
    // Children are listed while the process still lives, so that its id still names it.
    const auto children = GetChildren(native->GetCreationTime());
    try {
        native->Terminate();
    } catch (const Failure&) {
        // Windows refuses to terminate a process that has just ended; for a descendant that is
        // the same as success, and its own children still get their turn.
        if (!isDescendant || !native->HasExited()) throw;
    }
    for (const Process& child : children) child.KillTree(true);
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
    for (auto& thread : threads_.getAll()) thread.SetProcessorAffinity(mask);
}

void Process::SetProcessorAffinity(const std::vector<const Hardware::Processor::Processor*>& processors) const {
    SetProcessorAffinity(Hardware::Processor::Processors::ToMask(processors));
}

std::u16string JoinProcessIds(const std::vector<Process>& processes) {
    std::u16string text;
    for (const Process& process : processes) {
        if (!text.empty()) text.push_back(u',');
        for (char c : std::to_string(process.GetId())) text.push_back(static_cast<char16_t>(c));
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
