#pragma once

#include <atomic>

namespace Korvanel::Daemon::Windows::Bridge {

// A seam: the one place where production code gets a platform facility. `Platform()` is defined
// once per build (by the Win32 layer in the DLL, by the test support in native builds); tests
// put a double in place with `SetForTesting` and take it away with nullptr.
template <class Interface>
class Seam {
public:
    Seam() = delete;

    static Interface& Current() {
        Interface* testDouble = override_.load(std::memory_order_acquire);
        return testDouble != nullptr ? *testDouble : Platform();
    }
    static void SetForTesting(Interface* testDouble) noexcept {
        override_.store(testDouble, std::memory_order_release);
    }
    static Interface& Platform();

private:
    static inline std::atomic<Interface*> override_{nullptr};
};

}  // namespace Korvanel::Daemon::Windows::Bridge
