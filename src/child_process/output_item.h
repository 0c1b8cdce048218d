#pragma once

#include <string>
#include <utility>

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// One line of a child's output; lives only while the listeners are called with it.
class OutputItem {
public:
    explicit OutputItem(std::u16string value, bool error = false) : value_(std::move(value)), error_(error) {}
    const std::u16string& GetValue() const noexcept { return value_; }
    bool IsError() const noexcept { return error_; }
    // The text, taken out once the listeners are done with the item: the pump reuses its buffer.
    std::u16string TakeValue() && noexcept { return std::move(value_); }

private:
    std::u16string value_;
    bool error_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
