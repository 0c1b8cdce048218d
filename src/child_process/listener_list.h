#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "child_process/forwarder.h"
#include "cxx_runtime/lock.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// The listeners of one event of a child (its output lines, its exit) in registration order: the
// library's own, and forwarders of the host's functions. Once closed it takes none any more. Its
// forwarders stay findable after that, so that a removal still detaches one before its turn,
// until the last delivery that may call them is over (Forget).
template <class Call, class Function>
class ListenerList {
public:
    struct Entry {
        Call call;                                       // the library's own listener
        std::shared_ptr<Forwarder<Function>> forwarder;  // or a host's function
        // A detached forwarder is never called, also by a delivery that took the entry earlier.
        bool Detached() const noexcept { return forwarder && forwarder->detached.load(std::memory_order_acquire); }
    };

    // Appends `call`; false once closed, when it would never be called (and is not kept).
    bool Add(Call call) {
        CxxRuntime::Locked lock(guard_);
        if (closed_.load(std::memory_order_relaxed)) return false;
        entries_.push_back(Entry{std::move(call), nullptr});
        version_.fetch_add(1, std::memory_order_release);
        return true;
    }

    // Appends a forwarder of `function` and gives it; null once closed. A registration appends,
    // it never copies the list.
    std::shared_ptr<Forwarder<Function>> Attach(Function function) {
        auto forwarder = std::make_shared<Forwarder<Function>>(function, NextForwarderSequence());
        CxxRuntime::Locked lock(guard_);
        if (closed_.load(std::memory_order_relaxed)) return nullptr;
        forwarders_.push_back(forwarder);
        try {
            entries_.push_back(Entry{Call(), forwarder});
        } catch (...) {
            forwarders_.pop_back();
            throw;
        }
        version_.fetch_add(1, std::memory_order_release);
        return forwarder;
    }

    // The earliest forwarder of `function` that can still be called and is not detached: its
    // sequence, or none.
    std::optional<std::uint64_t> Earliest(Function function) const {
        CxxRuntime::Locked lock(guard_);
        for (const auto& forwarder : forwarders_) {
            if (forwarder->function == function && !forwarder->detached.load()) return forwarder->sequence;
        }
        return std::nullopt;
    }

    // Detaches the forwarder with this sequence and drops it.
    void Detach(std::uint64_t sequence) noexcept {
        std::shared_ptr<Forwarder<Function>> detached;  // let go after the guard
        CxxRuntime::Locked lock(guard_);
        const auto found = std::find_if(forwarders_.begin(), forwarders_.end(),
                                        [&](const auto& forwarder) { return forwarder->sequence == sequence; });
        if (found == forwarders_.end()) return;
        detached = std::move(*found);
        // The flag takes effect at once, also for a delivery walking an earlier copy of the list.
        detached->detached.store(true, std::memory_order_seq_cst);
        forwarders_.erase(found);
        std::erase_if(entries_, [&](const Entry& entry) { return entry.forwarder == detached; });
        version_.fetch_add(1, std::memory_order_release);
    }

    // Detaches every forwarder of a function with a context and drops it; gives them, so that the
    // caller can wait for their calls under way.
    // The flags are set first, without memory: only the wait is lost when there is none for the list.
    std::vector<std::shared_ptr<Forwarder<Function>>> DetachWithContext() noexcept {
        std::vector<std::shared_ptr<Forwarder<Function>>> detached;
        CxxRuntime::Locked lock(guard_);
        for (const auto& forwarder : forwarders_) {
            if (!forwarder->function.HasContext()) continue;
            forwarder->detached.store(true, std::memory_order_seq_cst);
            try {
                detached.push_back(forwarder);
            } catch (...) {}
        }
        std::erase_if(forwarders_, [](const auto& forwarder) { return forwarder->function.HasContext(); });
        std::erase_if(entries_, [](const Entry& entry) { return entry.forwarder && entry.Detached(); });
        version_.fetch_add(1, std::memory_order_release);
        return detached;
    }

    // Copies the entries into `copy` when they changed since `seen`: a delivery that finds the
    // version unmoved takes no lock.
    void Refresh(std::vector<Entry>& copy, std::uint64_t& seen) const {
        if (version_.load(std::memory_order_acquire) == seen) return;
        CxxRuntime::Locked lock(guard_);
        copy = entries_;
        seen = version_.load(std::memory_order_relaxed);
    }

    // Takes no entry any more and gives those held, for the last delivery (without allocating).
    std::vector<Entry> Close() noexcept {
        CxxRuntime::Locked lock(guard_);
        closed_.store(true, std::memory_order_release);
        version_.fetch_add(1, std::memory_order_release);
        return std::exchange(entries_, {});
    }

    bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // After the last delivery: no forwarder can be called any more.
    void Forget() noexcept {
        std::vector<std::shared_ptr<Forwarder<Function>>> forgotten;  // let go after the guard
        CxxRuntime::Locked lock(guard_);
        forgotten.swap(forwarders_);
    }

    // The entries held now (detached forwarders are not kept).
    std::size_t Count() const {
        CxxRuntime::Locked lock(guard_);
        return entries_.size();
    }

private:
    mutable CxxRuntime::Lock guard_;
    std::vector<Entry> entries_;
    // The forwarders that can still be called, also after the close.
    std::vector<std::shared_ptr<Forwarder<Function>>> forwarders_;
    std::atomic<std::uint64_t> version_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
