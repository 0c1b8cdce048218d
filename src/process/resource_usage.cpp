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
    const double startReading = process_.GetNative()->TotalProcessorTimeMilliseconds();
    clock.SleepMilliseconds(500);
    // The clock is read before the second lookup, so the elapsed time holds the first one only.
    const double endTime = clock.SteadyMilliseconds();
    const double endReading = process_.GetNative()->TotalProcessorTimeMilliseconds();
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
    if (!whole) throw Failure(u"The private working set could not be read");
    return *whole / 1048576;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
