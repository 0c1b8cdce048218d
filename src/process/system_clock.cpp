// The clock seam's platform side is portable: the standard library's steady clock (with
// mingw-w64 and MSVC it reads QueryPerformanceCounter).
#include <chrono>
#include <thread>

#include "process/clock.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

namespace {
static_assert(std::chrono::steady_clock::is_steady);

class SystemClock final : public Clock {
public:
    double SteadyMilliseconds() override {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void SleepMilliseconds(int milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};
}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::Process

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::Process::SystemClock platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::Process::Clock&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Process::Clock>::Platform() {
    return platform;
}
