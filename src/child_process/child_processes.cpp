#include "child_process/child_processes.h"

#include <algorithm>

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

std::mutex& ChildProcesses::Guard() {
    static std::mutex guard;
    return guard;
}

ChildProcesses::Lists& ChildProcesses::All() {
    static Lists lists;
    return lists;
}

std::shared_ptr<ChildProcess> ChildProcesses::Create() {
    auto record = std::make_shared<ChildProcess>();
    std::lock_guard lock(Guard());
    All().registered.push_back(record);
    return record;
}

namespace {
// Whether the record answers to `id`: only a child whose start has finished does, so id 0 (the id
// of a record still starting) names none.
bool Names(const ChildProcess& record, std::int32_t id) noexcept {
    return id != 0 && record.IsStarted() && record.GetId() == id;
}
}  // namespace

std::shared_ptr<ChildProcess> ChildProcesses::Get(std::int32_t id) {
    std::lock_guard lock(Guard());
    for (const auto& record : All().registered) {
        if (Names(*record, id)) return record;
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
    auto& lists = All();
    auto found = std::find_if(lists.registered.begin(), lists.registered.end(),
                              [&](const auto& entry) { return entry.get() == &record; });
    if (found == lists.registered.end()) return;
    removed = std::move(*found);
    lists.registered.erase(found);
    std::erase_if(lists.removed, [](const auto& entry) { return entry.expired(); });
    try {
        lists.removed.push_back(removed);
    } catch (...) {
        // No memory to keep it reachable: its forwarders can no longer be detached by id.
    }
}

std::vector<std::shared_ptr<ChildProcess>> ChildProcesses::GetAll() {
    std::lock_guard lock(Guard());
    return All().registered;
}

std::vector<std::shared_ptr<ChildProcess>> ChildProcesses::WithId(std::int32_t id) {
    std::vector<std::shared_ptr<ChildProcess>> found;
    std::lock_guard lock(Guard());
    for (const auto& record : All().registered) {
        if (Names(*record, id)) found.push_back(record);
    }
    for (const auto& entry : All().removed) {
        if (auto record = entry.lock(); record && Names(*record, id)) found.push_back(std::move(record));
    }
    return found;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
