#include "process/thread/process_threads.h"

#include "process/process.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ProcessThread {

std::vector<ProcessThread> ProcessThreads::getAll() const {
    std::vector<ProcessThread> threads;
    for (auto& native : process_.GetNative()->Threads()) threads.emplace_back(process_, std::move(native));
    return threads;
}

std::optional<ProcessThread> ProcessThreads::get(std::int32_t id) const {
    for (auto& thread : getAll()) {
        if (thread.GetId() == id) return std::move(thread);
    }
    return std::nullopt;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ProcessThread
