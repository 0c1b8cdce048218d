#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result/text_code_page.h"
#include "result/value.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// The outcome of one exported call: an error flag, a message and one value. It is written only by
// the call that created it, before that call marks it stored and hands out its index; the
// accessors read only a stored result, so readers need no lock, also one that reads a handle
// before its call has returned.
class Result {
public:
    explicit Result(std::uint64_t index) noexcept : index_(index) {}
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    std::uint64_t GetIndex() const noexcept { return index_; }
    bool IsError() const noexcept { return error_; }
    void SetIsError(bool isError) noexcept { error_ = isError; }
    // The message, absent when none was set. It stays valid as long as the result does.
    std::optional<std::u16string_view> GetErrorMessage() const noexcept;
    void SetErrorMessage(std::u16string message) noexcept { errorMessage_ = std::move(message); }
    // A message of the library's own that lives as long as the library (a literal): storing it
    // needs no memory, so that a failure for want of memory still has its words.
    void SetFixedErrorMessage(const char16_t* literal) noexcept { errorMessage_ = literal; }
    // The failure's Win32 error code (an HRESULT or a facility's status as it came); 0 while the
    // result is no error.
    std::uint32_t GetErrorCode() const noexcept { return errorCode_; }
    void SetErrorCode(std::uint32_t code) noexcept { errorCode_ = code; }

    void SetValue(Value value) noexcept { value_ = std::move(value); }
    void SetValue(std::int32_t value) noexcept { value_ = value; }
    void SetValue(std::int64_t value) noexcept { value_ = value; }
    void SetValue(double value) noexcept { value_ = value; }
    void SetValue(bool value) noexcept { value_ = value; }
    void SetValue(std::u16string value) noexcept { value_ = std::move(value); }
    const Value& GetValue() const noexcept { return value_; }

    // Readings of the value. nullopt means the conversion fails; an empty value reads as
    // nullopt text (a null pointer), false, 0 and 0.0. The text is for a host that reads it in
    // `textCodePage`: a regional symbol that would not survive that code page is written plainly.
    std::optional<std::u16string> GetValueAsString(std::uint32_t textCodePage = TextCodePage()) const;
    std::optional<bool> GetValueAsBoolean() const;
    std::optional<std::int32_t> GetValueAsInteger() const;
    std::optional<std::int64_t> GetValueAsLong() const;
    std::optional<double> GetValueAsDouble() const;
    std::u16string GetValueAsJson() const;
    // The stored text itself, without a copy; none when the value is not text.
    std::optional<std::u16string_view> GetText() const noexcept;

    // The call's last write: from then on the result is read, never written.
    void MarkStored() noexcept { stored_.store(true, std::memory_order_release); }
    bool IsStored() const noexcept { return stored_.load(std::memory_order_acquire); }

    // Removes this result from the registry; does nothing when it is already gone.
    void Delete() const noexcept;

private:
    friend class ResultRegistry;
    friend class ResultTable;
    friend class SharedResult;

    std::uint64_t index_;
    // The holders of this record: the registry while it is there, and every SharedResult.
    mutable std::atomic<std::uint32_t> owners_{0};
    bool error_ = false;
    std::uint32_t errorCode_ = 0;
    std::atomic<bool> stored_{false};
    std::uint8_t home_ = 0;   // the record heap its block goes back to (in what was padding)
    Result* next_ = nullptr;  // the next record of its chain in the registry's table
    Value value_;
    std::variant<std::monostate, const char16_t*, std::u16string> errorMessage_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
