#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "child_process/io/thread_mark.h"
#include "cxx_runtime/lock.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// The host's functions, as the interface declares them: those of the first exports, which say
// neither whose line nor whose exit, and those that take the host's context and the child's id.
using HostOutputFunction = void (*)(const char* value, std::int32_t isError);
using HostExitFunction = void (*)();
using HostOutputContextFunction = void (*)(void* context, std::int32_t id, const char* line, std::int32_t isError);
using HostExitContextFunction = void (*)(void* context, std::int32_t id, std::int32_t exitCode);

// What a forwarder calls: a plain host function, or one with the host's context. Two targets are
// the same when they call the same function with the same context; a plain one never equals one
// with a context.
template <class Plain, class WithContext>
struct HostTarget {
    Plain plain = nullptr;
    WithContext withContext = nullptr;
    void* context = nullptr;
    bool HasContext() const noexcept { return withContext != nullptr; }
    friend bool operator==(const HostTarget&, const HostTarget&) = default;
};
using OutputTarget = HostTarget<HostOutputFunction, HostOutputContextFunction>;
using ExitTarget = HostTarget<HostExitFunction, HostExitContextFunction>;

// The calls of one forwarder that are under way, each marked by the thread that makes it (its
// thread mark), so that a removal can wait for the calls of other threads and never for its own.
// At most two run at once: a child's two stream readers, or its exit watcher.
class CallsUnderWay {
public:
    static constexpr std::size_t slots = 2;

    // Marks a call by this thread in `slot` (the stream, 0 for an exit) unless `detached` is set,
    // in which case nothing is marked and the call must not be made. Both sides use sequential
    // consistency: a removal that sets `detached` and then finds no mark knows that no call
    // begins after it.
    bool Enter(std::size_t slot, const std::atomic<bool>& detached) noexcept {
        const void* thread = io::CurrentThreadMark();
        threads_[slot].store(thread != nullptr ? thread : &unmarkedThread, std::memory_order_seq_cst);
        if (detached.load(std::memory_order_seq_cst)) {
            Leave(slot);
            return false;
        }
        return true;
    }

    void Leave(std::size_t slot) noexcept {
        threads_[slot].store(nullptr, std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_seq_cst) > 0) {
            // Notified under the lock, so that a waiter between its test and its wait hears it.
            CxxRuntime::Locked lock(guard_);
            left_.WakeAll();
        }
    }

    // Returns once no call is under way but the calling thread's own. A thread that could hold no
    // mark is never waited for: it could be the caller itself.
    void WaitForOthers() noexcept {
        const void* self = io::CurrentThreadMark();
        const auto othersDone = [&] {
            for (const auto& thread : threads_) {
                const void* marked = thread.load(std::memory_order_seq_cst);
                if (marked != nullptr && marked != self && marked != &unmarkedThread) return false;
            }
            return true;
        };
        if (othersDone()) return;
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        {
            CxxRuntime::Locked lock(guard_);
            left_.Wait(guard_, othersDone);
        }
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }

    // Marks a call for as long as it lives, also when the host's function throws.
    class Call {
    public:
        Call(CallsUnderWay& calls, std::size_t slot, const std::atomic<bool>& detached) noexcept
            : calls_(calls), slot_(slot), entered_(calls.Enter(slot, detached)) {}
        ~Call() {
            if (entered_) calls_.Leave(slot_);
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        explicit operator bool() const noexcept { return entered_; }

    private:
        CallsUnderWay& calls_;
        std::size_t slot_;
        bool entered_;
    };

private:
    static inline const char unmarkedThread = 0;
    std::atomic<const void*> threads_[slots] = {};
    std::atomic<int> waiters_{0};
    CxxRuntime::Lock guard_;
    CxxRuntime::Condition left_;
};

// The listener that a host's registration attaches to a child: it calls the host's function
// until it is detached. `sequence` orders every attachment of the process, so that a removal can
// detach the earliest one of a function, whichever record of an id holds it.
template <class Target>
struct Forwarder {
    Forwarder(Target f, std::uint64_t order) noexcept : function(f), sequence(order) {}
    const Target function;
    const std::uint64_t sequence;
    std::atomic<bool> detached{false};
    // Followed for the functions with a context only: their removal waits for the calls under way.
    CallsUnderWay calls;
};

using OutputForwarder = Forwarder<OutputTarget>;
using ExitForwarder = Forwarder<ExitTarget>;

inline std::uint64_t NextForwarderSequence() noexcept {
    static std::atomic<std::uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// One line to the host's output function, unless it is detached. `line` is in the host's code page.
inline void ForwardOutput(OutputForwarder& forwarder, std::int32_t id, const char* line, bool isError) {
    const OutputTarget& target = forwarder.function;
    if (!target.HasContext()) {
        if (!forwarder.detached.load(std::memory_order_acquire)) target.plain(line, isError ? 1 : 0);
        return;
    }
    const CallsUnderWay::Call call(forwarder.calls, isError ? 1 : 0, forwarder.detached);
    if (call) target.withContext(target.context, id, line, isError ? 1 : 0);
}

// The exit to the host's exit function, unless it is detached.
inline void ForwardExit(ExitForwarder& forwarder, std::int32_t id, std::int32_t exitCode) {
    const ExitTarget& target = forwarder.function;
    if (!target.HasContext()) {
        if (!forwarder.detached.load(std::memory_order_acquire)) target.plain();
        return;
    }
    const CallsUnderWay::Call call(forwarder.calls, 0, forwarder.detached);
    if (call) target.withContext(target.context, id, exitCode);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
