#pragma once

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

// Seam: a steady clock and a sleep, so that sampling can be tested without waiting, and the
// library's time bounds. The clock only ever moves forward at a constant rate: a step of the wall
// clock does not reach it.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds with fractions since a fixed point in the past.
    virtual double SteadyMilliseconds() = 0;
    virtual void SleepMilliseconds(int milliseconds) = 0;

    // The library's fixed time bounds, read here so that a test can shorten them.
    // How long a child's exit announcement waits, per output stream, for output that is not the
    // child's own: a process that inherited the stream still holds it open.
    virtual int OutputDrainMilliseconds() { return 1000; }
    // How long a line of input may take to reach a child's standard input, from the call on.
    virtual int InputMilliseconds() { return 5000; }
};

using ClockSeam = Seam<Clock>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process

template <>
Korvanel::Daemon::Windows::Bridge::Process::Clock&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Process::Clock>::Platform();
