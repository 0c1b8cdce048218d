#include "result/result.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "json/serializer.h"
#include "result/number_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

namespace {

using Process::PriorityClass;
using Record = Boxed<Process::ProcessResult>;
using RecordList = Boxed<std::vector<Process::ProcessResult>>;

template <class T, class... Kinds>
constexpr bool isOneOf = (std::is_same_v<T, Kinds> || ...);

// The readings of the two integer accessors, which differ only in their range.
template <class Integer>
std::optional<Integer> ReadInteger(const Value& value) {
    constexpr auto minimum = std::numeric_limits<Integer>::min();
    constexpr auto maximum = std::numeric_limits<Integer>::max();
    return std::visit(
        [](const auto& held) -> std::optional<Integer> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return Integer{0};
            } else if constexpr (std::is_same_v<T, bool>) {
                return Integer{held ? 1 : 0};
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                return Integer{held};
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // Read as a 32-bit integer only when it fits.
                if (held < minimum || held > maximum) return std::nullopt;
                return static_cast<Integer>(held);
            } else if constexpr (std::is_same_v<T, double>) {
                if constexpr (std::is_same_v<Integer, std::int32_t>) return RoundToInt32(held);
                else return RoundToInt64(held);
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                auto parsed = ParseInteger(held, CurrentNumberFormat(TextCodePage()), minimum, maximum);
                if (!parsed) return std::nullopt;
                return static_cast<Integer>(*parsed);
            } else if constexpr (std::is_same_v<T, PriorityClass>) {
                return Integer{static_cast<std::int32_t>(held)};
            } else {
                static_assert(isOneOf<T, Record, RecordList>);
                return std::nullopt;
            }
        },
        value);
}

}  // namespace

std::optional<std::u16string_view> Result::GetErrorMessage() const noexcept {
    if (const auto* own = std::get_if<std::u16string>(&errorMessage_)) return *own;
    if (const auto* fixed = std::get_if<const char16_t*>(&errorMessage_)) return std::u16string_view(*fixed);
    return std::nullopt;
}

std::optional<std::u16string_view> Result::GetText() const noexcept {
    if (const auto* text = std::get_if<std::u16string>(&value_)) return *text;
    return std::nullopt;
}

std::optional<std::u16string> Result::GetValueAsString(std::uint32_t textCodePage) const {
    return std::visit(
        [textCodePage](const auto& held) -> std::optional<std::u16string> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, bool>) {
                return std::u16string(held ? u"True" : u"False");
            } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
                return FormatInteger(held, CurrentNumberFormat(textCodePage).negativeSign);
            } else if constexpr (std::is_same_v<T, double>) {
                return FormatGeneral(held, CurrentNumberFormat(textCodePage));
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                return held;
            } else if constexpr (std::is_same_v<T, PriorityClass>) {
                return std::u16string(Process::PriorityClassName(held));
            } else if constexpr (std::is_same_v<T, Record>) {
                return std::u16string(u"Korvanel.Daemon.Windows.Bridge.Process.ProcessResult");
            } else {
                static_assert(std::is_same_v<T, RecordList>);
                return std::u16string(u"Korvanel.Daemon.Windows.Bridge.Process.ProcessResult[]");
            }
        },
        value_);
}

std::optional<bool> Result::GetValueAsBoolean() const {
    return std::visit(
        [](const auto& held) -> std::optional<bool> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return false;
            } else if constexpr (std::is_same_v<T, bool>) {
                return held;
            } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
                return held != 0;
            } else if constexpr (std::is_same_v<T, double>) {
                return held != 0.0;  // NaN compares unequal, so it reads as true
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                return ParseBoolean(held);
            } else if constexpr (std::is_same_v<T, PriorityClass>) {
                return true;
            } else {
                static_assert(isOneOf<T, Record, RecordList>);
                return std::nullopt;
            }
        },
        value_);
}

std::optional<std::int32_t> Result::GetValueAsInteger() const { return ReadInteger<std::int32_t>(value_); }

std::optional<std::int64_t> Result::GetValueAsLong() const { return ReadInteger<std::int64_t>(value_); }

std::optional<double> Result::GetValueAsDouble() const {
    return std::visit(
        [](const auto& held) -> std::optional<double> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return 0.0;
            } else if constexpr (std::is_same_v<T, bool>) {
                return held ? 1.0 : 0.0;
            } else if constexpr (isOneOf<T, std::int32_t, std::int64_t, double>) {
                return static_cast<double>(held);
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                return ParseDouble(held, CurrentNumberFormat(TextCodePage()));
            } else if constexpr (std::is_same_v<T, PriorityClass>) {
                return static_cast<double>(static_cast<std::int32_t>(held));
            } else {
                static_assert(isOneOf<T, Record, RecordList>);
                return std::nullopt;
            }
        },
        value_);
}

std::u16string Result::GetValueAsJson() const { return DeJson::Serialize::From(value_); }

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
