#pragma once

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

// Seam: the UTC wall clock and a sleep, so that sampling can be tested without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds with fractions since a fixed point of UTC.
    virtual double UtcMilliseconds() = 0;
    virtual void SleepMilliseconds(int milliseconds) = 0;
};

using ClockSeam = Seam<Clock>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process

template <>
Korvanel::Daemon::Windows::Bridge::Process::Clock&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Process::Clock>::Platform();
