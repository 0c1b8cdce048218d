#pragma once

// The exports' side of the boundary: nothing thrown may reach the host, so every export body
// runs through Guard, which gives `fallback` when something escaped the work.
#define KDWB_BUILDING_DLL
#include "korvanel_daemon_windows_bridge.h"

namespace Korvanel::Daemon::Windows::Bridge::Boundary {

template <class Body, class Fallback>
auto Guard(Body&& body, Fallback fallback) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Boundary
