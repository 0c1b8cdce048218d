#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Korvanel::Daemon::Windows::Bridge::Result {

// The result accessors. A handle that names no result, and a conversion that fails, read as
// absent text, false, 0 or 0.0; the result stays as it was.
class DLLInterface {
public:
    DLLInterface() = delete;

    static void DeleteResult(std::uint64_t index) noexcept;
    static bool ResultIsError(std::uint64_t index);
    static std::optional<std::u16string> GetResultErrorMessage(std::uint64_t index);
    static std::optional<std::u16string> GetResultValueAsString(std::uint64_t index);
    static bool GetResultValueAsBoolean(std::uint64_t index);
    static std::int32_t GetResultValueAsInteger(std::uint64_t index);
    static double GetResultValueAsDouble(std::uint64_t index);
    static std::int64_t GetResultValueAsLong(std::uint64_t index);
    // Absent when the handle names no result, or when rendering failed; then one diagnostic line
    // has gone to the host's standard output.
    static std::optional<std::u16string> GetResultValueAsJson(std::uint64_t index);
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
