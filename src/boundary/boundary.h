#pragma once

// The exports' side of the boundary: nothing thrown may reach the host, so every export body
// that could throw runs through Guard, which gives `fallback` when something escaped the work.
#define KDWB_BUILDING_DLL
#include "korvanel_daemon_windows_bridge.h"
#include "result/text_argument.h"
#include "win32/ansi_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Boundary {

template <class Body, class Fallback>
auto Guard(Body&& body, Fallback fallback) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// A text argument as the host passed it, converted from the ANSI code page when the export's
// work reads it, inside the call frame, so that a failed conversion is the call's error result.
inline Result::TextArgument HostText(const char* text) noexcept { return Result::TextArgument(text, &Win32::FromAnsi); }

// A password argument as the host passed it, converted the same way, straight into its SecretText.
inline Result::SecretArgument HostSecret(const char* text) noexcept {
    return Result::SecretArgument(text, &Win32::SecretFromAnsi);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Boundary
