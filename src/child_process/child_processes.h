#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "child_process/child_process.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// Every supervised child, in registration order. The guard covers the list only, never a start,
// a wait, a kill or a listener.
class ChildProcesses {
public:
    ChildProcesses() = delete;

    static std::shared_ptr<ChildProcess> Create();
    // The first record in registration order with this id; null when there is none.
    static std::shared_ptr<ChildProcess> Get(std::int32_t id);
    // The record with this id, or the missing-child failure.
    static std::shared_ptr<ChildProcess> Require(std::int32_t id);
    // Removes this very record (its first entry); nothing else.
    static void Remove(const ChildProcess& record);
    static std::vector<std::shared_ptr<ChildProcess>> GetAll();

private:
    static std::mutex& Guard();
    static std::vector<std::shared_ptr<ChildProcess>>& List();
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
