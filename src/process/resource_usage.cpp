#include "process/resource_usage.h"

#include "process/clock.h"
#include "process/process.h"
#include "result/number_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

using Platform::Access;

double ResourceUsage::GetCpuPercentage() const {
    auto& clock = ClockSeam::Current();
    // The interval comes from the steady clock, so that a step of the wall clock during the
    // sample (a time synchronisation, say) cannot make it negative or absurd.
    const double startTime = clock.SteadyMilliseconds();
    // One handle for the whole sample: the id may pass to another process meanwhile, and a
    // second lookup would then read that process's time.
    const auto native = process_.GetNative();
    const double startReading = native->TotalProcessorTimeMilliseconds();
    clock.SleepMilliseconds(500);
    // The clock is read before the end reading, so the elapsed time holds the first lookup only.
    const double endTime = clock.SteadyMilliseconds();
    if (native->HasExited()) throw Platform::NotRunningFailure(process_.GetId());
    const double endReading = native->TotalProcessorTimeMilliseconds();
    const double used = endReading - startReading;
    const double elapsed = endTime - startTime;
    const double processors = Platform::ProcessServiceSeam::Current().LogicalProcessorCount();
    return used / (processors * elapsed) * 100.0;
}

std::int64_t ResourceUsage::GetRamMb() const {
    auto native = process_.GetNative(Access::Query | Access::ReadMemory);
    // The process's own counters where the system fills the form that holds the figure, else the
    // system's process information, and only then the performance counters: each source may lack
    // it, and 0 from a source that does not know it would be a wrong answer given as a right one.
    std::optional<double> bytes = native->MemoryCountersPrivateWorkingSet();
    auto& service = Platform::ProcessServiceSeam::Current();
    if (!bytes) bytes = service.SystemInformationPrivateWorkingSet(process_.GetId());
    if (!bytes) bytes = service.PerformanceCounterPrivateWorkingSet(process_.GetId());
    const auto whole = Result::RoundToInt64(*bytes);
    if (!whole) throw Failure(u"The private working set could not be read", ErrorCode::InvalidData);
    return *whole / 1048576;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
