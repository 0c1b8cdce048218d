#include "child_process/child_processes.h"

#include <algorithm>

#include "cxx_runtime/lock.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

namespace {

struct Lists {
    std::vector<std::shared_ptr<ChildProcess>> registered;
    std::vector<std::weak_ptr<ChildProcess>> removed;  // pruned of the dead at each removal
};

// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit CxxRuntime::Lock guard;
constinit Lists lists;

}  // namespace

std::shared_ptr<ChildProcess> ChildProcesses::Create() {
    auto record = std::make_shared<ChildProcess>();
    CxxRuntime::Locked lock(guard);
    lists.registered.push_back(record);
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
    CxxRuntime::Locked lock(guard);
    for (const auto& record : lists.registered) {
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
    CxxRuntime::Locked lock(guard);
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
    CxxRuntime::Locked lock(guard);
    return lists.registered;
}

std::vector<std::shared_ptr<ChildProcess>> ChildProcesses::WithId(std::int32_t id) {
    std::vector<std::shared_ptr<ChildProcess>> found;
    CxxRuntime::Locked lock(guard);
    for (const auto& record : lists.registered) {
        if (Names(*record, id)) found.push_back(record);
    }
    for (const auto& entry : lists.removed) {
        if (auto record = entry.lock(); record && Names(*record, id)) found.push_back(std::move(record));
    }
    return found;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
