#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result/value.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// The outcome of one exported call: an error flag, a message and one value. It is written only by
// the call that created it, before that call hands out its index, so readers need no lock.
class Result {
public:
    explicit Result(std::uint64_t index) noexcept : index_(index) {}

    std::uint64_t GetIndex() const noexcept { return index_; }
    bool IsError() const noexcept { return error_; }
    void SetIsError(bool isError) noexcept { error_ = isError; }
    const std::optional<std::u16string>& GetErrorMessage() const noexcept { return errorMessage_; }
    void SetErrorMessage(std::u16string message) { errorMessage_ = std::move(message); }

    void SetValue(Value value) { value_ = std::move(value); }
    void SetValue(std::int32_t value) { value_ = value; }
    void SetValue(double value) { value_ = value; }
    void SetValue(bool value) { value_ = value; }
    void SetValue(std::u16string value) { value_ = std::move(value); }
    const Value& GetValue() const noexcept { return value_; }

    // Readings of the value. nullopt means the conversion fails; an empty value reads as
    // nullopt text (a null pointer), false, 0 and 0.0.
    std::optional<std::u16string> GetValueAsString() const;
    std::optional<bool> GetValueAsBoolean() const;
    std::optional<std::int32_t> GetValueAsInteger() const;
    std::optional<std::int64_t> GetValueAsLong() const;
    std::optional<double> GetValueAsDouble() const;
    std::u16string GetValueAsJson() const;

    // Removes this result from the registry; does nothing when it is already gone.
    void Delete() const noexcept;

private:
    std::uint64_t index_;
    bool error_ = false;
    std::optional<std::u16string> errorMessage_;
    Value value_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
