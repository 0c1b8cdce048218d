// The second baseline of reload_bench: a DLL that carries the toolchain's C++ runtime inside it,
// as the library does, and uses what the library's calls use of it: a function-local static, a
// mutex, a thrown and caught exception.
#include <mutex>
#include <stdexcept>
#include <string>

extern "C" __declspec(dllexport) int plainWork(int value) {
    static std::mutex guard;
    std::lock_guard lock(guard);
    try {
        throw std::runtime_error(std::string(static_cast<std::size_t>(value), 'x'));
    } catch (const std::exception& caught) {
        return static_cast<int>(std::string(caught.what()).size());
    }
}
