#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Korvanel::Daemon::Windows::Bridge::Result {

// The result accessors. A handle that names no result, and a conversion that fails, read as
// absent text, false, 0 or 0.0; the result stays as it was. The one exception is the handle of a
// result that could not be created (KDWB_NO_RESULT), which reads as an error with a message.
class DLLInterface {
public:
    DLLInterface() = delete;

    // Makes the host's copy of a text in the text code page given (task memory at the boundary);
    // throws when it cannot.
    using TextOut = char* (*)(std::u16string_view text, std::uint32_t codePage);

    // A result whose call has not stored its outcome yet is none to these two as well: it reads
    // as absent and stays, so that its call does not return a handle deleted under it.
    static bool ResultExists(std::uint64_t index) noexcept;
    static void DeleteResult(std::uint64_t index) noexcept;
    static bool ResultIsError(std::uint64_t index) noexcept;
    // The failure's code (error_code.h); 0 for a result that is no error and for a handle that
    // names no result, the code of no memory for KDWB_NO_RESULT.
    static std::int32_t GetResultErrorCode(std::uint64_t index) noexcept;
    // The texts as the host receives them, made by `copy` in `codePage` (the text code page that
    // the call read when it was entered) straight from what the result holds. Null for absent
    // text, and when the copy fails (no memory left for it).
    static char* GetResultErrorMessage(std::uint64_t index, TextOut copy, std::uint32_t codePage) noexcept;
    static char* GetResultValueAsString(std::uint64_t index, TextOut copy, std::uint32_t codePage) noexcept;
    static bool GetResultValueAsBoolean(std::uint64_t index);
    static std::int32_t GetResultValueAsInteger(std::uint64_t index);
    static double GetResultValueAsDouble(std::uint64_t index);
    static std::int64_t GetResultValueAsLong(std::uint64_t index);
    // The JSON text as the host receives it, made by `copy`. Null when the handle names no
    // result, or when rendering or the copy failed; then one diagnostic line has gone to the
    // host's standard output.
    static char* GetResultValueAsJson(std::uint64_t index, TextOut copy, std::uint32_t codePage) noexcept;
    // Makes `codePage` (0, the ANSI code page, or 65001, UTF-8) the text code page of every later
    // call and stores the one before it; any other number is an error that changes nothing.
    static std::uint64_t SetTextCodePage(std::int32_t codePage) noexcept;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
