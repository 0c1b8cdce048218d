#include "process/processes.h"

#include "process/command_line.h"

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
        auto record = DescribeNative(*native, entry.exeFile);
        // A process that ends while its fields are read leaves them empty: it is left out, as one
        // that ended before its turn is.
        if (native->HasExited()) continue;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
