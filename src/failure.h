#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "error_code.h"

namespace Korvanel::Daemon::Windows::Bridge {

// The one failure type of the library. It is thrown where a failure happens and caught by the
// call frame, which turns it into an error result; it never crosses an export.
class Failure : public std::exception {
public:
    // What a caller may need to tell apart; nearly every failure is General.
    enum class Kind {
        General,
        // A lookup by process id found no running process.
        NotRunning,
        // The system refused for lack of rights (ERROR_ACCESS_DENIED), whatever its message's language.
        AccessDenied,
    };

    // `code` is the Win32 error code that the host reads beside the message: the system's own
    // where a system call failed (an HRESULT or a facility's status as it came), the nearest
    // standard one (error_code.h) where the library refuses by its own rule. Every failure has one.
    Failure(std::u16string message, std::uint32_t code, Kind kind = Kind::General)
        : message_(std::move(message)), code_(code), kind_(kind) {}

    const std::u16string& Message() const noexcept { return message_; }
    // Moves the message out, for the last handler of the failure, which needs no copy of it.
    std::u16string TakeMessage() noexcept { return std::move(message_); }
    std::uint32_t Code() const noexcept { return code_; }
    Kind GetKind() const noexcept { return kind_; }
    const char* what() const noexcept override { return "Korvanel-Daemon-Windows-Bridge failure"; }

private:
    std::u16string message_;
    std::uint32_t code_;
    Kind kind_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge
