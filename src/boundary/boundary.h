#pragma once

// The exports' side of the boundary: nothing thrown may reach the host, so every export body runs
// through Guard, which gives `fallback` when something escaped the work. The operations behind
// the result-making exports catch everything in their call frame already; going through Guard
// all the same keeps one rule that a reader can check export by export.
//
// Guard also makes the calling thread's exception state before the body runs, so that a body
// that throws for want of memory finds it in place; where even that cannot be made, the export
// gives `fallback` at once. A body declared noexcept throws nothing and needs neither.
#include "korvanel_daemon_windows_bridge.h"

#include <cstdint>
#include <utility>

#include "cxx_runtime/exception_runtime.h"
#include "result/text_argument.h"
#include "result/text_code_page.h"
#include "win32/ansi_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Boundary {

template <class Body, class Fallback>
auto Guard(Body&& body, Fallback fallback) noexcept -> decltype(body()) {
    if constexpr (noexcept(body())) {
        return body();
    } else {
        if (!CxxRuntime::PrepareExceptionState()) return fallback;
        try {
            return body();
        } catch (...) {
            return fallback;
        }
    }
}

// For exports that return nothing.
template <class Body>
void Guard(Body&& body) noexcept {
    if constexpr (noexcept(body())) {
        body();
    } else {
        if (!CxxRuntime::PrepareExceptionState()) return;
        try {
            body();
        } catch (...) {}
    }
}

// For exports that return a result handle: KDWB_NO_RESULT, which reads as an error, should
// anything escape.
template <class Body>
std::uint64_t GuardResult(Body&& body) noexcept {
    return Guard(std::forward<Body>(body), std::uint64_t{KDWB_NO_RESULT});
}

// The texts of one call: the text code page that the host has chosen is read once, when the
// export is entered, and every text of the call, in and out, is converted in it, however the
// host changes its choice meanwhile.
class CallTexts {
public:
    CallTexts() noexcept : codePage_(Result::TextCodePage()) {}

    // A text argument as the host passed it, converted when the export's work reads it, inside
    // the call frame, so that a failed conversion is the call's error result.
    Result::TextArgument In(const char* text) const noexcept {
        return Result::TextArgument(text, &Win32::FromHostText, codePage_);
    }
    // A password argument as the host passed it, converted the same way, straight into its
    // SecretText.
    Result::SecretArgument Secret(const char* text) const noexcept {
        return Result::SecretArgument(text, &Win32::SecretFromHostText, codePage_);
    }
    // The code page of the call's texts out.
    std::uint32_t CodePage() const noexcept { return codePage_; }

private:
    const std::uint32_t codePage_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Boundary
