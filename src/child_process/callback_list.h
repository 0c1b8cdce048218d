#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "ascii_text.h"
#include "cxx_runtime/lock.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// One process-wide list of host functions; positions are the indices the host receives.
template <class Function>
class CallbackList {
public:
    void Append(Function function) {
        CxxRuntime::Locked lock(guard_);
        entries_.push_back(function);
    }

    // Takes back an append of `function`: entries of one function are alike, so the last one goes.
    void RemoveLast(Function function) noexcept {
        CxxRuntime::Locked lock(guard_);
        const auto found = std::find(entries_.rbegin(), entries_.rend(), function);
        if (found != entries_.rend()) entries_.erase(std::next(found).base());
    }

    // The position of the earliest entry holding `function`; `fallback` when none does (it was
    // removed meanwhile by another thread).
    std::int32_t IndexOf(Function function, std::int32_t fallback) const {
        CxxRuntime::Locked lock(guard_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i] == function) return static_cast<std::int32_t>(i);
        }
        return fallback;
    }

    std::int32_t Size() const {
        CxxRuntime::Locked lock(guard_);
        return static_cast<std::int32_t>(entries_.size());
    }

    // Takes the entry at `index`, then removes the earliest entry equal to it; gives the function.
    Function RemoveAt(std::int32_t index) {
        CxxRuntime::Locked lock(guard_);
        if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) {
            std::u16string message = u"No callback has the index ";
            AppendDecimal(message, index);
            throw Failure(std::move(message), ErrorCode::InvalidIndex);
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
    mutable CxxRuntime::Lock guard_;
    std::vector<Function> entries_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
