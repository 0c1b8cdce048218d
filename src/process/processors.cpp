#include "process/processors.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "cxx_runtime/lock.h"
#include "process/platform/process_service.h"

namespace Korvanel::Daemon::Windows::Bridge::Hardware::Processor {

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
// Each object has its own block, so that it stays where it is while the table grows.
constinit CxxRuntime::Lock guard;
constinit std::vector<std::unique_ptr<Processor>> table;
}  // namespace

const Processor& Processors::Get(std::int32_t id) {
    CxxRuntime::Locked lock(guard);
    for (const auto& processor : table) {
        if (processor->GetId() == id) return *processor;
    }
    table.push_back(std::make_unique<Processor>(id));
    return *table.back();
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
