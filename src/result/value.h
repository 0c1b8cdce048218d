#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "result/process_result.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// A stored kind that is large and rare (a process record, a list of them), kept on the heap so
// that every value costs no more than its small kinds do. It is made from the T it holds, reads
// as that T and never changes; copies share the one T, so copying or moving cannot fail.
template <class T>
class Boxed {
public:
    Boxed(T value) : held_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: implicit on purpose
    // A moved-from box keeps its T, so that no box is ever empty.
    Boxed(const Boxed&) noexcept = default;
    Boxed(Boxed&& other) noexcept : held_(other.held_) {}
    Boxed& operator=(const Boxed&) noexcept = default;
    Boxed& operator=(Boxed&& other) noexcept {
        held_ = other.held_;
        return *this;
    }

    const T& operator*() const noexcept { return *held_; }
    const T* operator->() const noexcept { return held_.get(); }
    friend bool operator==(const Boxed& left, const Boxed& right) { return *left == *right; }

private:
    std::shared_ptr<const T> held_;
};

// A stored value: empty (monostate) or one of the kinds an export stores. The 64-bit integer is
// what a callback registration's handle needs: it never fits a 32-bit one once enough were made.
using Value =
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::u16string, Process::PriorityClass,
                 Boxed<Process::ProcessResult>, Boxed<std::vector<Process::ProcessResult>>>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
