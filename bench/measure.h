#pragma once

// What the benchmarks that load the DLL share: the time per call of a piece of work, and the
// DLL's exports found by name with their declared types.
#include <windows.h>

#include <chrono>

template <class Work>
double MicrosecondsPerCall(int calls, Work work) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) work();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

template <class T>
T Find(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
