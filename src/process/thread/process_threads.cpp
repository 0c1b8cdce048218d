#include "process/thread/process_threads.h"

#include "process/process.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ProcessThread {

std::vector<ProcessThread> ProcessThreads::getAll() const { return getAll(*process_.GetNative()); }

std::vector<ProcessThread> ProcessThreads::getAll(Platform::NativeProcess& native) const {
    std::vector<ProcessThread> threads;
    for (auto& thread : native.Threads()) threads.emplace_back(process_, std::move(thread));
    return threads;
}

std::optional<ProcessThread> ProcessThreads::get(std::int32_t id) const {
    for (auto& thread : getAll()) {
        if (thread.GetId() == id) return std::move(thread);
    }
    return std::nullopt;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ProcessThread
