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

// Whether a process with a start parameter missing may still be setting its parameters up: it is
// still starting, or, where its memory may be read, it is younger than the bound (Wine gives a
// process its creation time before the process has put its command line and its current
// directory in place). One created ahead of the clock by less than a second counts as young too
// (the two are read from different sources); one further ahead has met a clock set back, and is
// taken as started.
bool MayStillBeStarting(Platform::NativeProcess& native, const Platform::StartParameters& parameters) {
    constexpr Platform::CreationTime millisecond = 10'000;
    const auto created = native.GetCreationTime();
    if (!created) return false;
    if (*created == Platform::stillStarting) return true;
    if (!parameters.memoryReadable) return false;
    const auto now = Platform::ProcessServiceSeam::Current().Now();
    return now >= *created ? now - *created < static_cast<Platform::CreationTime>(startBoundMilliseconds) * millisecond
                           : *created - now < 1000 * millisecond;
}

bool Complete(const Platform::StartParameters& parameters) noexcept {
    return !parameters.fileName.empty() && !parameters.commandLine.empty() && !parameters.workingDirectory.empty();
}

}  // namespace

std::optional<ProcessResult> DescribeStarted(Platform::NativeProcess& native,
                                             std::optional<std::u16string_view> snapshotName, bool caughtStarting) {
    auto parameters = native.ReadStartParameters();
    if (!Complete(parameters)) {
        // Most processes with a parameter missing have started and keep it so (the block may
        // not be read); the creation time tells them from one that may still be starting.
        if ((caughtStarting && parameters.memoryReadable) || MayStillBeStarting(native, parameters)) {
            return std::nullopt;
        }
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
            process->record = DescribeStarted(native, process->snapshotName, true);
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
