#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

#include "ascii_text.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// One process-wide list of host functions; positions are the indices the host receives.
template <class Function>
class CallbackList {
public:
    void Append(Function function) {
        std::lock_guard lock(guard_);
        entries_.push_back(function);
    }

    // Takes back an append of `function`: entries of one function are alike, so the last one goes.
    void RemoveLast(Function function) noexcept {
        std::lock_guard lock(guard_);
        const auto found = std::find(entries_.rbegin(), entries_.rend(), function);
        if (found != entries_.rend()) entries_.erase(std::next(found).base());
    }

    // The position of the earliest entry holding `function`; `fallback` when none does (it was
    // removed meanwhile by another thread).
    std::int32_t IndexOf(Function function, std::int32_t fallback) const {
        std::lock_guard lock(guard_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i] == function) return static_cast<std::int32_t>(i);
        }
        return fallback;
    }

    std::int32_t Size() const {
        std::lock_guard lock(guard_);
        return static_cast<std::int32_t>(entries_.size());
    }

    // Takes the entry at `index`, then removes the earliest entry equal to it; gives the function.
    Function RemoveAt(std::int32_t index) {
        std::lock_guard lock(guard_);
        if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) {
            std::u16string message = u"No callback has the index ";
            AppendDecimal(message, index);
            throw Failure(std::move(message));
        }
        const Function function = entries_[static_cast<std::size_t>(index)];
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (*entry == function) {
                entries_.erase(entry);
                break;
            }
        }
        return function;
    }

private:
    mutable std::mutex guard_;
    std::vector<Function> entries_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
