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

// A text argument as the host passed it, converted from the ANSI code page when the export's
// work reads it, inside the call frame, so that a failed conversion is the call's error result.
inline Result::TextArgument HostText(const char* text) noexcept { return Result::TextArgument(text, &Win32::FromAnsi); }

// A password argument as the host passed it, converted the same way, straight into its SecretText.
inline Result::SecretArgument HostSecret(const char* text) noexcept {
    return Result::SecretArgument(text, &Win32::SecretFromAnsi);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Boundary
