#include "process/processes.h"

#include "process/command_line.h"
#include "process/started_records.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

using Platform::Access;
using Platform::ProcessServiceSeam;

bool Processes::Exists(std::int32_t id) {
    for (const auto& entry : ProcessServiceSeam::Current().Snapshot()) {
        if (entry.id == id) return true;
    }
    return false;
}

std::vector<Process> Processes::GetAll() {
    std::vector<Process> all;
    for (const auto& entry : ProcessServiceSeam::Current().Snapshot()) all.emplace_back(entry.id);
    return all;
}

std::vector<ProcessResult> Processes::DescribeAll() {
    auto& service = ProcessServiceSeam::Current();
    const auto snapshot = service.Snapshot();
    std::vector<ProcessResult> records;
    records.reserve(snapshot.size());
    // Those caught starting, each with the place of its record: read once they have started.
    std::vector<StartingProcess> starting;
    std::vector<std::size_t> places;
    for (const auto& entry : snapshot) {
        std::unique_ptr<Platform::NativeProcess> native;
        try {
            native = service.Open(entry.id, Access::Query | Access::ReadMemory);
        } catch (const Failure& failure) {
            if (Platform::IsNotRunning(failure)) continue;  // ended since the snapshot
            // Listed but not to be opened (the idle process, say): what the snapshot tells.
            records.push_back(
                ProcessResult{entry.id, ShortNameOf(entry.exeFile), u"", std::vector<std::u16string>{u""}, u""});
            continue;
        }
        auto record = DescribeStarted(*native, entry.exeFile);
        if (!record) {
            places.push_back(records.size());
            records.emplace_back();
            starting.push_back({std::move(native), entry.exeFile, std::nullopt});
            continue;
        }
        // A process that ends while its fields are read leaves them empty: it is left out, as one
        // that ended before its turn is.
        if (native->HasExited()) continue;
        records.push_back(std::move(*record));
    }
    if (starting.empty()) return records;
    DescribeOnceStarted(starting);
    // One that has not started by then, or has ended, is left out, as if the listing had been
    // taken a moment earlier; from the back, so that the places before it hold.
    for (std::size_t i = starting.size(); i-- > 0;) {
        if (starting[i].record) {
            records[places[i]] = std::move(*starting[i].record);
        } else {
            records.erase(records.begin() + static_cast<std::ptrdiff_t>(places[i]));
        }
    }
    return records;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
