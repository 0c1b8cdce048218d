// One private-memory reading through the exports beside a raw loop of the same sources
// (OpenProcess + GetProcessMemoryInfo with the EX2 form; where that is short, one
// NtQuerySystemInformation process table; where that lacks the figure, one performance-counter
// collection), and the processor share's time beyond its 500 ms sample.
#include <windows.h>
#include <pdh.h>
#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "korvanel_daemon_windows_bridge.h"
#include "measure.h"

namespace {

// The EX2 form: PrivateWorkingSetSize right after the EX form.
struct CountersEx2 {
    // Has to come first: the struct's address is passed on as a PROCESS_MEMORY_COUNTERS pointer,
    // so the basic counters must start at offset 0.
    PROCESS_MEMORY_COUNTERS_EX ex;
    SIZE_T privateWorkingSetSize;
    // Never read here; it gives the struct its full size, and its own size is subtracted again
    // when the length check works out where the private figure ends.
    ULONG64 sharedCommitUsage;
};

// The sources in the library's order, with plain calls; the figure or -1.
double RawPrivateWorkingSet(DWORD id, const char** source) {
    // SYNCHRONIZE is asked for because of the wait below.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, id);
    CountersEx2 counters{};
    counters.ex.cb = sizeof counters;
    const BOOL read =
        GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    // A timeout of 0 returns at once. The answer is not used; the call is there for its cost.
    WaitForSingleObject(process, 0);
    CloseHandle(process);
    *source = "memory counters";
    // The length must reach to the end of privateWorkingSetSize; sharedCommitUsage may be absent.
    // In a 64-bit build the struct has 96 bytes, so 96 - 8 = 88 is enough. A figure of 0 counts as
    // not supplied and leads on to the process table.
    if (read && counters.ex.cb >= sizeof counters - sizeof counters.sharedCommitUsage &&
        counters.privateWorkingSetSize != 0) {
        return static_cast<double>(counters.privateWorkingSetSize);
    }
    // Static, so only the first call pays for the allocation. The 32768 elements of 8 bytes make
    // 256 KiB and keep the entries aligned for the 64-bit reads below. The buffer is not enlarged:
    // a table that does not fit fails the query, and the counters are tried next.
    static std::vector<ULONGLONG> buffer(256 * 1024 / sizeof(ULONGLONG));
    ULONG needed = 0;
    *source = "system information";
    if (NT_SUCCESS(NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                            static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)), &needed))) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (std::size_t offset = 0;;) {
            const unsigned char* entry = bytes + offset;
            if (*reinterpret_cast<const ULONG_PTR*>(entry + 0x50) == id) {
                const auto privateSize = *reinterpret_cast<const ULONGLONG*>(entry + 8);
                if (privateSize != 0) return static_cast<double>(privateSize);
                // The process was found but its figure is 0, so the remaining entries cannot help.
                break;
            }
            const ULONG next = *reinterpret_cast<const ULONG*>(entry);
            // Each entry begins with the distance to the next one, counted from its own start; 0
            // marks the last.
            if (next == 0) break;
            offset += next;
        }
    }
    *source = "performance counters";
    PDH_HQUERY query = nullptr;
    // Stays -1 unless the collection succeeds, which main reports as a failure of this last source
    // too.
    double figure = -1;
    if (PdhOpenQueryW(nullptr, 0, &query) == ERROR_SUCCESS) {
        PDH_HCOUNTER ids = nullptr, sets = nullptr;
        // The conditions run in order, so data is collected only once both counters are in the
        // query.
        if (PdhAddEnglishCounterW(query, L"\\Process(*)\\ID Process", 0, &ids) == ERROR_SUCCESS &&
            PdhAddEnglishCounterW(query, L"\\Process(*)\\Working Set - Private", 0, &sets) == ERROR_SUCCESS &&
            PdhCollectQueryData(query) == ERROR_SUCCESS) {
            figure = 0;  // the instance search is left out: the library's is no dearer
        }
        // Closing the query also releases the counters added to it.
        PdhCloseQuery(query);
    }
    return figure;
}

}  // namespace

int main() {
    HMODULE dll = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (dll == nullptr) return 1;
    const auto ramMb = Find<decltype(&::getProcessResourceUsageRamMb)>(dll, "getProcessResourceUsageRamMb");
    const auto cpu =
        Find<decltype(&::getProcessResourceUsageCpuPercentage)>(dll, "getProcessResourceUsageCpuPercentage");
    const auto deleteResult = Find<decltype(&::deleteResult)>(dll, "deleteResult");
    const auto self = GetCurrentProcessId();

    const int calls = 2000;
    // Larger than any real timing, so the first round replaces both.
    double library = 1e300, raw = 1e300;
    for (int round = 0; round < 3; ++round) {
        // The deletion is part of the timed call, so results do not pile up over the 2000 calls
        // and the library's figure includes releasing them.
        library =
            std::min(library, MicrosecondsPerCall(calls, [&] { deleteResult(ramMb(static_cast<int32_t>(self))); }));
        raw = std::min(raw, MicrosecondsPerCall(calls, [&] {
                           const char* source = nullptr;
                           RawPrivateWorkingSet(self, &source);
                       }));
    }
    const char* source = nullptr;
    // One more reading outside the timing, because the timed loop discards both the figure and its
    // source.
    const double figure = RawPrivateWorkingSet(self, &source);
    std::printf(
        "private memory reading (the figure from the %s%s): library %.1f us/call, raw loop of the same "
        "sources %.1f us/call, library/raw %.2f\n",
        source, figure < 0 ? ", which fail too" : "", library, raw, library / raw);

    double overhead = 1e300;
    for (int round = 0; round < 5; ++round) {
        // One call per round, since each blocks for about half a second. A call of 500900 us
        // leaves 900 us of overhead, and the lowest of five rounds is kept.
        const double us = MicrosecondsPerCall(1, [&] { deleteResult(cpu(static_cast<int32_t>(self))); });
        overhead = std::min(overhead, us - 500000.0);
    }
    const double rawSleep = MicrosecondsPerCall(5, [] { Sleep(500); }) - 500000.0;
    std::printf("processor share: %.0f us beyond its 500 ms sample; a bare Sleep(500) overshoots by %.0f us\n",
                overhead, rawSleep);
    return 0;
}
