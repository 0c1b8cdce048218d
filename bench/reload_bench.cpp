// A host that loads the library, makes a batch of calls and unloads it, over and over: the handles
// and private bytes that each cycle leaves behind, beside the same cycles of a plain DLL (one
// export, no C++ runtime: what Wine's loader itself keeps) and of a DLL that carries the
// toolchain's C++ runtime as the library does (what that runtime keeps), all in the same run.
// The library's cycles are of two kinds: calls alone, and a child started before the unload, whose
// threads keep the library loaded until the child ends.
#include <windows.h>

#include <objbase.h>
#include <psapi.h>

#include <cstdio>
#include <cstring>

#include "handle_census.h"
#include "korvanel_daemon_windows_bridge.h"
#include "measure.h"

namespace {

using Korvanel::Daemon::Windows::Bridge::Testing::CountOwnHandles;
using Korvanel::Daemon::Windows::Bridge::Testing::CountOwnThreads;

constexpr wchar_t libraryName[] = L"Korvanel-Daemon-Windows-Bridge.dll";
constexpr int callsPerCycle = 100, warmUp = 5, cycles = 200;

double PrivateKilobytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<double>(counters.PagefileUsage) / 1024;
}

void PlainCycle(const wchar_t* name) {
    const HMODULE module = LoadLibraryW(name);
    if (module == nullptr) return;
    if (const auto work = Find<int (*)(int)>(module, "plainWork")) {
        for (int i = 0; i < callsPerCycle; ++i) work(100);
    }
    FreeLibrary(module);
}

// The helper child's path beside this program, in the ANSI code page (the build's paths are ASCII).
const char* HelperPath() {
    static char path[MAX_PATH];
    if (path[0] == '\0') {
        GetModuleFileNameA(nullptr, path, MAX_PATH);
        std::strcpy(std::strrchr(path, '\\') + 1, "kdwb_helper.exe");
    }
    return path;
}

void LibraryCycle(bool startChild) {
    const HMODULE module = LoadLibraryW(libraryName);
    if (module == nullptr) return;
    const auto elevated = Find<decltype(&isRunningWithElevatedPermissions)>(module, "isRunningWithElevatedPermissions");
    const auto process = Find<decltype(&getProcess)>(module, "getProcess");
    const auto exitCode = Find<decltype(&getChildProcessExitCode)>(module, "getChildProcessExitCode");
    const auto json = Find<decltype(&getResultValueAsJson)>(module, "getResultValueAsJson");
    const auto remove = Find<decltype(&deleteResult)>(module, "deleteResult");
    const auto spawn = Find<decltype(&spawnChildProcess)>(module, "spawnChildProcess");
    const auto integer = Find<decltype(&getResultValueAsInteger)>(module, "getResultValueAsInteger");
    // A value, a process record and an error, each read as JSON.
    for (int i = 0; i < callsPerCycle; ++i) {
        const std::uint64_t handle = i % 3 == 0   ? elevated()
                                     : i % 3 == 1 ? process(static_cast<std::int32_t>(GetCurrentProcessId()))
                                                  : exitCode(-7);
        CoTaskMemFree(json(handle));
        remove(handle);
    }
    DWORD child = 0;
    if (startChild) {
        const std::uint64_t started = spawn(HelperPath(), "sleep 200", nullptr);
        child = static_cast<DWORD>(integer(started));
        remove(started);
    }
    FreeLibrary(module);
    if (child != 0) {
        if (const HANDLE running = OpenProcess(SYNCHRONIZE, FALSE, child)) {
            WaitForSingleObject(running, 10000);
            CloseHandle(running);
        }
        // The library leaves once its last thread has ended.
        for (int waited = 0; waited < 1000 && GetModuleHandleW(libraryName) != nullptr; ++waited) Sleep(10);
    }
}

struct Growth {
    double handles, kilobytes;
};

template <class Cycle>
Growth Measure(Cycle cycle) {
    for (int i = 0; i < warmUp; ++i) cycle();
    Sleep(200);
    const std::size_t handles = CountOwnHandles();
    const double kilobytes = PrivateKilobytes();
    for (int i = 0; i < cycles; ++i) cycle();
    Sleep(500);  // threads that end after their last cycle have let go
    return {(static_cast<double>(CountOwnHandles()) - static_cast<double>(handles)) / cycles,
            (PrivateKilobytes() - kilobytes) / cycles};
}

}  // namespace

int main() {
    std::printf("%d cycles each (load, %d calls, unload), after %d to warm up; left behind a cycle:\n", cycles,
                callsPerCycle, warmUp);
    const Growth plain = Measure([] { PlainCycle(L"kdwb_plain.dll"); });
    const Growth runtime = Measure([] { PlainCycle(L"kdwb_plain_runtime.dll"); });
    const Growth calls = Measure([] { LibraryCycle(false); });
    const Growth threads = Measure([] { LibraryCycle(true); });
    const auto line = [](const char* name, const Growth& growth) {
        std::printf("    %-42s handles %+6.2f   private %+7.1f KB\n", name, growth.handles, growth.kilobytes);
    };
    line("plain DLL (Wine's loader alone)", plain);
    line("plain DLL with the C++ runtime inside", runtime);
    line("library, calls", calls);
    line("library, a child's threads past the unload", threads);
    // The goal: the library keeps no handle beyond the plain DLL's, and about as much memory
    // (within a kilobyte a cycle, the reading's own grain).
    const bool met = calls.handles <= plain.handles && threads.handles <= plain.handles &&
                     calls.kilobytes <= plain.kilobytes + 1 && threads.kilobytes <= plain.kilobytes + 1;
    std::printf("    library beyond the plain DLL: handles %+.2f / %+.2f, private %+.1f / %+.1f KB a cycle: %s\n",
                calls.handles - plain.handles, threads.handles - plain.handles, calls.kilobytes - plain.kilobytes,
                threads.kilobytes - plain.kilobytes, met ? "met" : "NOT MET");
    std::printf("    (threads at the end: %zu)\n", CountOwnThreads());
    return 0;
}
