// Through the exports as a host calls them: the latency from a child's write to the host's
// output callback (median and 99th percentile) beside a raw ReadFile loop on the same kind of
// child, and the lines per second of 500,000 lines of 60 bytes through a host callback beside
// the raw split loop.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvanel_daemon_windows_bridge.h"
#include "raw_child.h"

namespace {

struct Exports {
    decltype(&::spawnChildProcess) spawn;
    decltype(&::onChildProcessOutput) onOutput;
    decltype(&::onChildProcessExit) onExit;
    decltype(&::childProcessSendInput) sendInput;
    decltype(&::deleteChildProcess) deleteChild;
    decltype(&::getResultValueAsInteger) asInteger;
    decltype(&::deleteResult) deleteResult;
} dll;

template <class T>
T Find(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::string HelperPath() {
    char path[MAX_PATH];
    std::string self(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
    return self.substr(0, self.find_last_of('\\')) + "\\kdwb_helper.exe";
}

double TicksToMicroseconds(long long ticks) {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return ticks * 1e6 / frequency;
}

long long Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

std::vector<double> latencies;
std::atomic<long long> lines{0};
HANDLE exited;

void OnStamp(const char* value, int32_t) { latencies.push_back(TicksToMicroseconds(Now() - std::atoll(value))); }
void OnLine(const char*, int32_t) { ++lines; }
void OnExit() { SetEvent(exited); }

std::int32_t Take(std::uint64_t handle) {
    const auto value = dll.asInteger(handle);
    dll.deleteResult(handle);
    return value;
}

// Starts the helper, registers the callback, says "go" and waits for the announcement.
double RunThroughLibrary(const char* arguments, OnChildProcessOutputCallbackDelegate callback) {
    ResetEvent(exited);
    const auto child = Take(dll.spawn(HelperPath().c_str(), arguments, nullptr));
    Take(dll.onOutput(child, callback));
    Take(dll.onExit(child, OnExit));
    const auto start = std::chrono::steady_clock::now();
    Take(dll.sendInput(child, "go"));
    WaitForSingleObject(exited, INFINITE);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Take(dll.deleteChild(child));
    return seconds;
}

// The same helper read by a bare loop; `onLine` sees each line.
template <class OnLine>
double RunRaw(const std::string& arguments, OnLine onLine) {
    const std::string helper = HelperPath();
    RawChild child(std::wstring(helper.begin(), helper.end()), std::wstring(arguments.begin(), arguments.end()));
    const auto start = std::chrono::steady_clock::now();
    child.Go();
    static char buffer[64 * 1024];
    std::string partial;
    DWORD read = 0;
    while (ReadFile(child.output, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        std::size_t begin = 0;
        for (DWORD i = 0; i < read; ++i) {
            if (buffer[i] != '\n') continue;
            partial.append(buffer + begin, i - begin);
            onLine(partial);
            partial.clear();
            begin = i + 1;
        }
        partial.append(buffer + begin, read - begin);
    }
    WaitForSingleObject(child.process.hProcess, INFINITE);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * (values.size() - 1))];
}

}  // namespace

int main() {
    HMODULE module = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (module == nullptr) return 1;
    dll = {Find<decltype(dll.spawn)>(module, "spawnChildProcess"),
           Find<decltype(dll.onOutput)>(module, "onChildProcessOutput"),
           Find<decltype(dll.onExit)>(module, "onChildProcessExit"),
           Find<decltype(dll.sendInput)>(module, "childProcessSendInput"),
           Find<decltype(dll.deleteChild)>(module, "deleteChildProcess"),
           Find<decltype(dll.asInteger)>(module, "getResultValueAsInteger"),
           Find<decltype(dll.deleteResult)>(module, "deleteResult")};
    exited = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    latencies.reserve(2000);
    RunThroughLibrary("stamps 1000", OnStamp);
    const auto library = latencies;
    std::vector<double> raw;
    RunRaw("stamps 1000", [&](const std::string& line) { raw.push_back(TicksToMicroseconds(Now() - std::atoll(line.c_str()))); });
    std::printf("write to callback latency: library median %.1f us p99 %.1f us; raw loop median %.1f us p99 %.1f us; "
                "median library/raw %.2f\n",
                Percentile(library, 0.5), Percentile(library, 0.99), Percentile(raw, 0.5), Percentile(raw, 0.99),
                Percentile(library, 0.5) / Percentile(raw, 0.5));

    double best = 1e9, bestRaw = 1e9;
    for (int round = 0; round < 3; ++round) {
        lines = 0;
        best = std::min(best, RunThroughLibrary("lines 500000 60", OnLine));
        if (lines != 500000) std::printf("lost lines: %lld\n", lines.load());
        long long rawLines = 0;
        bestRaw = std::min(bestRaw, RunRaw("lines 500000 60", [&](const std::string&) { ++rawLines; }));
    }
    std::printf("500000 lines through a host callback: library %.0f lines/s, raw split loop %.0f lines/s, library/raw %.2f\n",
                500000 / best, 500000 / bestRaw, bestRaw / best);
    return 0;
}
