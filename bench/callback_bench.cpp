// Through the exports as a host calls them: the latency from a child's write to the host's
// output callback (median and 99th percentile) beside a raw ReadFile loop on the same kind of
// child; the lines per second of 500,000 lines of 60 bytes through a host callback beside the
// raw split loop; and the time per cycle of registering and removing an output and an exit
// callback on one live child, early and late in 100,000 cycles.
//
//   callback_bench.exe [BEFORE.dll]
// measures an earlier build of the DLL as well (a copy under another file name), in the same run.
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
    decltype(&::removeChildProcessOnOutputCallback) removeOutput;
    decltype(&::removeChildProcessOnExitCallback) removeExit;
    decltype(&::childProcessSendInput) sendInput;
    decltype(&::killChildProcess) kill;
    decltype(&::deleteChildProcess) deleteChild;
    decltype(&::getResultValueAsInteger) asInteger;
    decltype(&::deleteResult) deleteResult;
};

template <class T>
T Find(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool Load(const wchar_t* path, Exports& dll) {
    HMODULE module = LoadLibraryW(path);
    if (module == nullptr) return false;
    dll = {Find<decltype(dll.spawn)>(module, "spawnChildProcess"),
           Find<decltype(dll.onOutput)>(module, "onChildProcessOutput"),
           Find<decltype(dll.onExit)>(module, "onChildProcessExit"),
           Find<decltype(dll.removeOutput)>(module, "removeChildProcessOnOutputCallback"),
           Find<decltype(dll.removeExit)>(module, "removeChildProcessOnExitCallback"),
           Find<decltype(dll.sendInput)>(module, "childProcessSendInput"),
           Find<decltype(dll.kill)>(module, "killChildProcess"),
           Find<decltype(dll.deleteChild)>(module, "deleteChildProcess"),
           Find<decltype(dll.asInteger)>(module, "getResultValueAsInteger"),
           Find<decltype(dll.deleteResult)>(module, "deleteResult")};
    return dll.spawn != nullptr && dll.removeExit != nullptr;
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
void Unheard(const char*, int32_t) {}
void UnheardExit() {}

std::int32_t Take(const Exports& dll, std::uint64_t handle) {
    const auto value = dll.asInteger(handle);
    dll.deleteResult(handle);
    return value;
}

// Starts the helper, registers the callback, says "go" and waits for the announcement.
double RunThroughLibrary(const Exports& dll, const char* arguments, OnChildProcessOutputCallbackDelegate callback) {
    ResetEvent(exited);
    const auto child = Take(dll, dll.spawn(HelperPath().c_str(), arguments, nullptr));
    const auto output = Take(dll, dll.onOutput(child, callback));
    const auto exit = Take(dll, dll.onExit(child, OnExit));
    const auto start = std::chrono::steady_clock::now();
    Take(dll, dll.sendInput(child, "go"));
    WaitForSingleObject(exited, INFINITE);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Take(dll, dll.deleteChild(child));
    Take(dll, dll.removeOutput(child, output));
    Take(dll, dll.removeExit(child, exit));
    return seconds;
}

// The same helper read by a bare loop; `onLine` sees each line.
template <class OnLine>
double RunRaw(const std::string& arguments, OnLine onLine) {
    const std::string helper = HelperPath();
    return RunRawLines(std::wstring(helper.begin(), helper.end()), std::wstring(arguments.begin(), arguments.end()),
                       onLine);
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * (values.size() - 1))];
}

struct Latency {
    double median, p99;
};

Latency LibraryLatency(const Exports& dll) {
    latencies.clear();
    RunThroughLibrary(dll, "stamps 1000", OnStamp);
    return {Percentile(latencies, 0.5), Percentile(latencies, 0.99)};
}

// Microseconds per cycle of the first and of the last `slice` cycles.
struct Cycles {
    double first, last;
};

Cycles RegisterRemoveCycles(const Exports& dll, int cycles, int slice) {
    const auto child = Take(dll, dll.spawn(HelperPath().c_str(), "sleep 600000", nullptr));
    Cycles result{};
    for (int i = 0; i < cycles; i += slice) {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < slice; ++k) {
            Take(dll, dll.removeOutput(child, Take(dll, dll.onOutput(child, Unheard))));
            Take(dll, dll.removeExit(child, Take(dll, dll.onExit(child, UnheardExit))));
        }
        const double perCycle =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / slice;
        if (i == 0) result.first = perCycle;
        result.last = perCycle;
    }
    Take(dll, dll.kill(child));
    Take(dll, dll.deleteChild(child));
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Exports current{}, before{};
    if (!Load(L"Korvanel-Daemon-Windows-Bridge.dll", current)) return 1;
    const bool compare = argc > 1;
    if (compare) {
        const std::string path = argv[1];
        if (!Load(std::wstring(path.begin(), path.end()).c_str(), before)) {
            std::fprintf(stderr, "cannot load %s\n", argv[1]);
            return 1;
        }
    }
    exited = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    latencies.reserve(2000);

    // Each contender three times, taking turns; the round with the lowest median counts.
    const auto better = [](const Latency& a, const Latency& b) { return b.median < a.median ? b : a; };
    Latency library{1e9, 1e9}, earlier{1e9, 1e9}, rawLatency{1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
        library = better(library, LibraryLatency(current));
        if (compare) earlier = better(earlier, LibraryLatency(before));
        std::vector<double> raw;
        RunRaw("stamps 1000",
               [&](const std::string& line) { raw.push_back(TicksToMicroseconds(Now() - std::atoll(line.c_str()))); });
        rawLatency = better(rawLatency, Latency{Percentile(raw, 0.5), Percentile(raw, 0.99)});
    }
    const double rawMedian = rawLatency.median;
    std::printf(
        "write to callback latency: library median %.1f us p99 %.1f us; raw loop median %.1f us p99 %.1f us; "
        "median library/raw %.2f\n",
        library.median, library.p99, rawMedian, rawLatency.p99, library.median / rawMedian);
    if (compare) {
        std::printf("  before: median %.1f us p99 %.1f us; median before/raw %.2f\n", earlier.median, earlier.p99,
                    earlier.median / rawMedian);
    }

    // Best of five rounds, the three taking turns, so that a busy moment of the machine falls on
    // all of them alike.
    double best = 1e9, bestBefore = 1e9, bestRaw = 1e9;
    for (int round = 0; round < 5; ++round) {
        lines = 0;
        best = std::min(best, RunThroughLibrary(current, "lines 500000 60", OnLine));
        if (lines != 500000) std::printf("lost lines: %lld\n", lines.load());
        if (compare) {
            lines = 0;
            bestBefore = std::min(bestBefore, RunThroughLibrary(before, "lines 500000 60", OnLine));
            if (lines != 500000) std::printf("lost lines before: %lld\n", lines.load());
        }
        long long rawLines = 0;
        bestRaw = std::min(bestRaw, RunRaw("lines 500000 60", [&](const std::string&) { ++rawLines; }));
    }
    std::printf(
        "500000 lines through a host callback: library %.0f lines/s, raw split loop %.0f lines/s, library/raw %.2f\n",
        500000 / best, 500000 / bestRaw, bestRaw / best);
    if (compare) std::printf("  before: %.0f lines/s, before/raw %.2f\n", 500000 / bestBefore, bestRaw / bestBefore);

    // The raw baseline of a registration is nothing at all: what matters is that the time per
    // cycle stays flat, so the late cycles are set beside the early ones.
    const Cycles cycles = RegisterRemoveCycles(current, 100000, 10000);
    std::printf(
        "register/remove cycles on one live child: first 10000 %.2f us/cycle, last 10000 of 100000 %.2f us/cycle, "
        "last/first %.2f\n",
        cycles.first, cycles.last, cycles.last / cycles.first);
    if (compare) {
        // An earlier build may grow with every cycle: fewer of them.
        const Cycles earlierCycles = RegisterRemoveCycles(before, 20000, 5000);
        std::printf("  before: first 5000 %.2f us/cycle, last 5000 of 20000 %.2f us/cycle, last/first %.2f\n",
                    earlierCycles.first, earlierCycles.last, earlierCycles.last / earlierCycles.first);
    }
    return 0;
}
