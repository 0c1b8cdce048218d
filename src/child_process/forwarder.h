#pragma once

#include <atomic>
#include <cstdint>

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// The host's functions, as the interface declares them.
using HostOutputFunction = void (*)(const char* value, std::int32_t isError);
using HostExitFunction = void (*)();

// The listener that a host's registration attaches to a child: it calls the host's function
// until it is detached. `sequence` orders every attachment of the process, so that a removal can
// detach the earliest one of a function, whichever record of an id holds it.
template <class Function>
struct Forwarder {
    Forwarder(Function f, std::uint64_t order) noexcept : function(f), sequence(order) {}
    const Function function;
    const std::uint64_t sequence;
    std::atomic<bool> detached{false};
};

using OutputForwarder = Forwarder<HostOutputFunction>;
using ExitForwarder = Forwarder<HostExitFunction>;

inline std::uint64_t NextForwarderSequence() noexcept {
    static std::atomic<std::uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
