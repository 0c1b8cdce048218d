// One private-memory reading through the exports beside a raw OpenProcess +
// GetProcessMemoryInfo, and the processor share's time beyond its 500 ms sample.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "korvanel_daemon_windows_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Work>
double MicrosecondsPerCall(int calls, Work work) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

template <class T>
T Find(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

int main() {
    HMODULE dll = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (dll == nullptr) return 1;
    const auto ramMb = Find<decltype(&::getProcessResourceUsageRamMb)>(dll, "getProcessResourceUsageRamMb");
    const auto cpu = Find<decltype(&::getProcessResourceUsageCpuPercentage)>(dll, "getProcessResourceUsageCpuPercentage");
    const auto deleteResult = Find<decltype(&::deleteResult)>(dll, "deleteResult");
    const auto self = GetCurrentProcessId();

    const int calls = 2000;
    double library = 1e300, raw = 1e300;
    for (int round = 0; round < 3; ++round) {
        library = std::min(library, MicrosecondsPerCall(calls, [&] { deleteResult(ramMb(static_cast<int32_t>(self))); }));
        raw = std::min(raw, MicrosecondsPerCall(calls, [&] {
            HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, self);
            PROCESS_MEMORY_COUNTERS_EX counters{};
            GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
            WaitForSingleObject(process, 0);
            CloseHandle(process);
        }));
    }
    std::printf("private memory reading: library %.1f us/call, raw OpenProcess + GetProcessMemoryInfo %.1f us/call, "
                "library/raw %.2f\n", library, raw, library / raw);

    double overhead = 1e300;
    for (int round = 0; round < 5; ++round) {
        const double us = MicrosecondsPerCall(1, [&] { deleteResult(cpu(static_cast<int32_t>(self))); });
        overhead = std::min(overhead, us - 500000.0);
    }
    const double rawSleep = MicrosecondsPerCall(5, [] { Sleep(500); }) - 500000.0;
    std::printf("processor share: %.0f us beyond its 500 ms sample; a bare Sleep(500) overshoots by %.0f us\n", overhead,
                rawSleep);
    return 0;
}
