// Lines per second from a helper writing 500,000 lines of 60 bytes, delivered to an output
// listener, beside a raw ReadFile loop that splits the same stream; and the latency from start
// to exit announced for a trivial child, beside raw CreateProcessW + WaitForSingleObject.
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "raw_child.h"
#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "result/results.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::ChildProcess::ChildProcesses;
using Bridge::Process::ChildProcess::Completion;
using Bridge::Process::ChildProcess::DLLInterface;
using Clock = std::chrono::steady_clock;

// The argument strings below repeat this number by hand. Were it larger than what the helper
// writes, the wait for the last line would never end.
constexpr int lineCount = 500000;

// The directory is cut at the last backslash, so C:\out\bench.exe gives C:\out\kdwb_helper.exe.
// The helper must therefore sit beside the benchmark.
std::wstring HelperPath() {
    wchar_t path[MAX_PATH];
    std::wstring self(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
    return self.substr(0, self.find_last_of(L'\\')) + L"\\kdwb_helper.exe";
}

// Turns a result into a plain number and removes the result. The value is read before Delete. An
// error and a result without an integer both come back as -1.
std::int32_t TakeInteger(std::uint64_t index) {
    auto result = Bridge::Result::Results::Get(index);
    const auto value = result->IsError() ? -1 : result->GetValueAsInteger().value_or(-1);
    result->Delete();
    return value;
}

// Spawning and registering happen before the clock starts, so only the stretch from "go" to the
// last counted line is timed.
double LibraryLinesPerSecond() {
    const std::wstring path = HelperPath();
    const auto id = TakeInteger(
        DLLInterface::SpawnChildProcess(std::u16string(path.begin(), path.end()), u"lines 500000 60", std::nullopt));
    auto record = ChildProcesses::Get(id);
    // Atomic because the loop below reads it while the listener may still be adding to it.
    std::atomic<long long> lines{0};
    Completion announced;
    // Items with an empty value are not counted, so the total stands for lines with text only.
    record->GetIo().onOutput([&](const Bridge::Process::ChildProcess::OutputItem& item) {
        if (!item.GetValue().empty()) ++lines;
    });
    record->OnExit([&] { announced.Set(); });
    const auto start = Clock::now();
    Bridge::Result::Results::Remove(DLLInterface::ChildProcessSendInput(id, u"go"));
    // The exit announcement alone does not end the timing. The loop after it polls until the
    // listener has counted the full number of lines.
    announced.Wait();
    while (lines < lineCount) Sleep(1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ChildProcesses::Remove(*record);
    return lineCount / seconds;
}

// Counts newline bytes without building strings. A line cut in two by the end of a read still
// counts once, because its newline arrives in just one of the reads.
double RawLinesPerSecond() {
    RawChild child(HelperPath(), L"lines 500000 60");
    static char buffer[64 * 1024];
    long long lines = 0;
    const auto start = Clock::now();
    child.Go();
    DWORD read = 0;
    // ReadFile fails once no process holds the pipe's write end. That ends the loop only because
    // RawChild closes its own copy of that end after starting the helper.
    while (ReadFile(child.output, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        for (DWORD i = 0; i < read; ++i) lines += buffer[i] == '\n';
    }
    // The child's end is inside the timed stretch, as the exit announcement is in the library's
    // run.
    WaitForSingleObject(child.process.hProcess, INFINITE);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return lines / seconds;
}

double LibraryLatencyMs() {
    const std::wstring path = HelperPath();
    const auto start = Clock::now();
    const auto id =
        TakeInteger(DLLInterface::SpawnChildProcess(std::u16string(path.begin(), path.end()), u"exit 0", std::nullopt));
    auto record = ChildProcesses::Get(id);
    Completion announced;
    // A false return from OnExit skips the wait, and the time then ends at that call.
    if (record->OnExit([&] { announced.Set(); })) announced.Wait();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ChildProcesses::Remove(*record);
    return ms;
}

// The return value is computed before the child's destructor runs, so closing the handles is not
// timed. No "go" is sent for this argument.
double RawLatencyMs() {
    const auto start = Clock::now();
    RawChild child(HelperPath(), L"exit 0");
    WaitForSingleObject(child.process.hProcess, INFINITE);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Covers this process only, not its helpers. The zeroed structure makes a failed query read as 0
// bytes.
SIZE_T ResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.WorkingSetSize;
}

}  // namespace

int main() {
    const SIZE_T residentBefore = ResidentBytes();
    // The best of seven alternating rounds of each: on a shared machine one round's figure moves
    // by a tenth either way.
    double library = 0, raw = 0;
    // Rates start at 0 and keep the maximum; the times further down start at 1e9 and keep the
    // minimum. In both cases the best round wins.
    for (int round = 0; round < 7; ++round) {
        library = std::max(library, LibraryLinesPerSecond());
        raw = std::max(raw, RawLinesPerSecond());
    }
    std::printf(
        "output lines (%d x 60 bytes): library %.0f lines/s, raw ReadFile split %.0f lines/s, library/raw %.2f\n",
        lineCount, library, raw, library / raw);
    double libraryMs = 1e9, rawMs = 1e9;
    for (int round = 0; round < 30; ++round) {
        libraryMs = std::min(libraryMs, LibraryLatencyMs());
        rawMs = std::min(rawMs, RawLatencyMs());
    }
    std::printf("start to exit announced: library %.2f ms, raw CreateProcessW + wait %.2f ms, library/raw %.2f\n",
                libraryMs, rawMs, libraryMs / rawMs);
    std::printf("resident memory: before %.1f MiB, after %.1f MiB\n", residentBefore / 1048576.0,
                ResidentBytes() / 1048576.0);
    return 0;
}
