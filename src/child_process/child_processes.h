#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "child_process/child_process.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// Every supervised child, in registration order. The guard covers the list only, never a start,
// a wait, a kill or a listener.
class ChildProcesses {
public:
    ChildProcesses() = delete;

    static std::shared_ptr<ChildProcess> Create();
    // The first record in registration order with this id whose start has finished; null when
    // there is none. A record is registered before its start, but answers to no id until then.
    static std::shared_ptr<ChildProcess> Get(std::int32_t id);
    // The record with this id, or the missing-child failure.
    static std::shared_ptr<ChildProcess> Require(std::int32_t id);
    // Removes this very record (its first entry); nothing else. The record stays reachable
    // through WithId for as long as it lives (its threads still run, or someone holds it).
    static void Remove(const ChildProcess& record);
    static std::vector<std::shared_ptr<ChildProcess>> GetAll();
    // Every record with this id that still lives: the registered ones in registration order,
    // then the removed ones in the order of their removal.
    static std::vector<std::shared_ptr<ChildProcess>> WithId(std::int32_t id);
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
