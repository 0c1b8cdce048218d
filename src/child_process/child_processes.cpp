#include "child_process/child_processes.h"

#include <algorithm>

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

std::mutex& ChildProcesses::Guard() {
    static std::mutex guard;
    return guard;
}

std::vector<std::shared_ptr<ChildProcess>>& ChildProcesses::List() {
    static std::vector<std::shared_ptr<ChildProcess>> processes;
    return processes;
}

std::shared_ptr<ChildProcess> ChildProcesses::Create() {
    auto record = std::make_shared<ChildProcess>();
    std::lock_guard lock(Guard());
    List().push_back(record);
    return record;
}

std::shared_ptr<ChildProcess> ChildProcesses::Get(std::int32_t id) {
    std::lock_guard lock(Guard());
    for (const auto& record : List()) {
        if (record->GetId() == id) return record;
    }
    return nullptr;
}

std::shared_ptr<ChildProcess> ChildProcesses::Require(std::int32_t id) {
    auto record = Get(id);
    if (!record) throw MissingChildFailure(id);
    return record;
}

void ChildProcesses::Remove(const ChildProcess& record) {
    std::shared_ptr<ChildProcess> removed;  // let go after the guard, the record may die here
    std::lock_guard lock(Guard());
    auto& list = List();
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.get() == &record; });
    if (found == list.end()) return;
    removed = std::move(*found);
    list.erase(found);
}

std::vector<std::shared_ptr<ChildProcess>> ChildProcesses::GetAll() {
    std::lock_guard lock(Guard());
    return List();
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
