#include "process/started_records.h"

#include "process/clock.h"
#include "process/process.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

namespace {

// A start takes a few milliseconds (Wine's, on a loaded machine: up to about 15); a process that
// has not started within this bound is taken as not there yet.
constexpr double startBoundMilliseconds = 250;
constexpr int pollMilliseconds = 2;

bool StillStarting(Platform::NativeProcess& native) {
    const auto created = native.GetCreationTime();
    return created && *created == Platform::stillStarting;
}

bool Complete(const Platform::StartParameters& parameters) noexcept {
    return !parameters.fileName.empty() && !parameters.commandLine.empty() && !parameters.workingDirectory.empty();
}

}  // namespace

std::optional<ProcessResult> DescribeStarted(Platform::NativeProcess& native,
                                             std::optional<std::u16string_view> snapshotName) {
    auto parameters = native.ReadStartParameters();
    if (!Complete(parameters)) {
        // Most processes with a parameter missing have started and keep it so (the block may
        // not be read); the creation time tells them from one that is still starting.
        if (StillStarting(native)) return std::nullopt;
        parameters = native.ReadStartParameters();
    }
    return DescribeNative(native, std::move(parameters), snapshotName);
}

void DescribeOnceStarted(std::vector<StartingProcess>& starting) {
    auto& clock = ClockSeam::Current();
    const double deadline = clock.SteadyMilliseconds() + startBoundMilliseconds;
    std::vector<StartingProcess*> waiting;
    for (auto& process : starting) waiting.push_back(&process);
    for (;;) {
        std::erase_if(waiting, [](StartingProcess* process) {
            auto& native = *process->native;
            if (native.HasExited()) return true;
            if (StillStarting(native)) return false;
            process->record = DescribeStarted(native, process->snapshotName);
            if (!process->record) return false;
            // One that ends while it is read may have been read as it went.
            if (native.HasExited()) process->record.reset();
            return true;
        });
        if (waiting.empty() || clock.SteadyMilliseconds() >= deadline) return;
        clock.SleepMilliseconds(pollMilliseconds);
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
