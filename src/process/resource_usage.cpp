#include "process/resource_usage.h"

#include "process/clock.h"
#include "process/process.h"
#include "result/number_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

using Platform::Access;

double ResourceUsage::GetCpuPercentage() const {
    auto& clock = ClockSeam::Current();
    const double startTime = clock.UtcMilliseconds();
    const double startReading = process_.GetNative()->TotalProcessorTimeMilliseconds();
    clock.SleepMilliseconds(500);
    // The clock is read before the second lookup, so the elapsed time holds the first one only.
    const double endTime = clock.UtcMilliseconds();
    const double endReading = process_.GetNative()->TotalProcessorTimeMilliseconds();
    const double used = endReading - startReading;
    const double elapsed = endTime - startTime;
    const double processors = Platform::ProcessServiceSeam::Current().LogicalProcessorCount();
    return used / (processors * elapsed) * 100.0;
}

std::int64_t ResourceUsage::GetRamMb() const {
    const double bytes = process_.GetNative(Access::Query | Access::ReadMemory)->PrivateWorkingSetBytes();
    const auto whole = Result::RoundToInt64(bytes);
    if (!whole) throw Failure(u"The private working set could not be read");
    return *whole / 1048576;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
