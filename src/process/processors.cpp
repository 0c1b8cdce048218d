#include "process/processors.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "process/platform/process_service.h"

namespace Korvanel::Daemon::Windows::Bridge::Hardware::Processor {

namespace {
std::mutex& TableGuard() {
    static std::mutex guard;
    return guard;
}
// A deque keeps every object where it is while the table grows.
std::deque<Processor>& Table() {
    static std::deque<Processor> processors;
    return processors;
}
}  // namespace

const Processor& Processors::Get(std::int32_t id) {
    std::lock_guard lock(TableGuard());
    auto& table = Table();
    for (const Processor& processor : table) {
        if (processor.GetId() == id) return processor;
    }
    return table.emplace_back(id);
}

std::int64_t Processors::ToMask(const std::vector<const Processor*>& processors) {
    const std::int32_t count = Process::Platform::ProcessServiceSeam::Current().LogicalProcessorCount();
    std::uint64_t mask = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const Processor* own = &Get(i);
        if (std::find(processors.begin(), processors.end(), own) != processors.end()) {
            mask |= std::uint64_t{1} << (i % 64);
        }
    }
    return static_cast<std::int64_t>(mask);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Hardware::Processor
