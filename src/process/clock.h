#pragma once

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

// Seam: a steady clock and a sleep, so that sampling can be tested without waiting. The clock
// only ever moves forward at a constant rate: a step of the wall clock does not reach it.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds with fractions since a fixed point in the past.
    virtual double SteadyMilliseconds() = 0;
    virtual void SleepMilliseconds(int milliseconds) = 0;
};

using ClockSeam = Seam<Clock>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process

template <>
Korvanel::Daemon::Windows::Bridge::Process::Clock&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Process::Clock>::Platform();
