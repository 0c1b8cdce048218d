#include "process/platform/win32/private_working_set.h"

#include <pdh.h>
#include <pdhmsg.h>
#include <psapi.h>
#include <winternl.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "process/platform/win32/system_process_table.h"
#include "win32/nt_success.h"
#include "win32/scoped_resource.h"
#include "win32/system_failure.h"
#include "win32/system_library.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

// PROCESS_MEMORY_COUNTERS_EX2, which the toolchain's headers lack. Documented only from Windows
// 10 22H2 with its September 2023 update; a system that does not know it may still succeed,
// fill a shorter form and say so in cb (Wine fills PROCESS_MEMORY_COUNTERS: 72 bytes).
struct MemoryCountersEx2 {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
    SIZE_T PrivateUsage;
    SIZE_T PrivateWorkingSetSize;
    ULONG64 SharedCommitUsage;
};

// A private working set as a source reports it, or none where the source plainly left it
// unfilled: a live process's working set always holds private pages (its stacks, its
// environment block), so 0 beside a working set that is not empty is no reading (Wine fills
// neither private figure and leaves them 0).
std::optional<double> Filled(ULONGLONG privateWorkingSet, ULONGLONG workingSet) {
    if (privateWorkingSet == 0 && workingSet != 0) return std::nullopt;
    return static_cast<double>(privateWorkingSet);
}

[[noreturn]] void ThrowPdh(PDH_STATUS status) { throw PdhFailure(status); }

// The performance-counter library is not one that Windows always takes from the system
// directory, so it is not imported: its functions are looked up there on first use. A failed
// lookup fails the call that needed it, and the next call tries again.
struct PerformanceCounters {
    decltype(&::PdhOpenQueryW) openQuery;
    decltype(&::PdhAddEnglishCounterW) addEnglishCounter;
    decltype(&::PdhCollectQueryData) collectQueryData;
    decltype(&::PdhGetRawCounterArrayW) getRawCounterArray;
    decltype(&::PdhCloseQuery) closeQuery;
};

const PerformanceCounters& Pdh() {
    static const PerformanceCounters functions = [] {
        constexpr const wchar_t* library = L"pdh.dll";
        return PerformanceCounters{
            KDWB_SYSTEM_FUNCTION(library, PdhOpenQueryW),       KDWB_SYSTEM_FUNCTION(library, PdhAddEnglishCounterW),
            KDWB_SYSTEM_FUNCTION(library, PdhCollectQueryData), KDWB_SYSTEM_FUNCTION(library, PdhGetRawCounterArrayW),
            KDWB_SYSTEM_FUNCTION(library, PdhCloseQuery),
        };
    }();
    return functions;
}

// A performance-counter query (opened once the functions were looked up); closing it removes
// the counters added to it.
struct QueryTraits : Bridge::Win32::NullableTraits<PDH_HQUERY> {
    static void Close(PDH_HQUERY query) noexcept { Pdh().closeQuery(query); }
};

std::vector<unsigned char> RawArray(PDH_HCOUNTER counter, DWORD& count) {
    DWORD size = 0;
    count = 0;
    PDH_STATUS status = Pdh().getRawCounterArray(counter, &size, &count, nullptr);
    if (status != static_cast<PDH_STATUS>(PDH_MORE_DATA)) ThrowPdh(status);
    std::vector<unsigned char> buffer(size);
    status = Pdh().getRawCounterArray(counter, &size, &count, reinterpret_cast<PDH_RAW_COUNTER_ITEM_W*>(buffer.data()));
    if (status != ERROR_SUCCESS) ThrowPdh(status);
    return buffer;
}

}  // namespace

// The performance-counter library's codes have their texts in pdh.dll, not in the system's table;
// a system error that it passes on has its text in the system's.
Failure PdhFailure(PDH_STATUS status) {
    const auto code = static_cast<DWORD>(status);
    auto text = Bridge::Win32::TryModuleMessage(code, L"pdh.dll");
    if (!text) text = Bridge::Win32::TrySystemMessage(code);
    return Bridge::Win32::SourcedFailure(u"Performance counter error", code, std::move(text));
}

std::optional<double> MemoryCountersPrivateWorkingSet(HANDLE process) {
    MemoryCountersEx2 counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        return std::nullopt;  // a system that refuses the size
    }
    if (counters.cb < offsetof(MemoryCountersEx2, PrivateWorkingSetSize) + sizeof counters.PrivateWorkingSetSize) {
        return std::nullopt;
    }
    return Filled(counters.PrivateWorkingSetSize, counters.WorkingSetSize);
}

std::optional<double> SystemInformationPrivateWorkingSet(DWORD id) {
    std::optional<double> bytes;
    SystemProcessTable().ForEach([&](const ProcessInformationEntry& entry) {
        if (reinterpret_cast<ULONG_PTR>(entry.UniqueProcessId) != id) return true;
        bytes = Filled(static_cast<ULONGLONG>(entry.WorkingSetPrivateSize.QuadPart), entry.WorkingSetSize);
        return false;
    });
    return bytes;
}

double PerformanceCounterPrivateWorkingSet(DWORD id) {
    const PerformanceCounters& pdh = Pdh();
    Bridge::Win32::ScopedResource<QueryTraits> query;
    PDH_STATUS status = pdh.openQuery(nullptr, 0, query.Receive());
    if (status != ERROR_SUCCESS) ThrowPdh(status);
    PDH_HCOUNTER ids = nullptr, sets = nullptr;
    if ((status = pdh.addEnglishCounter(query.Get(), L"\\Process(*)\\ID Process", 0, &ids)) != ERROR_SUCCESS)
        ThrowPdh(status);
    if ((status = pdh.addEnglishCounter(query.Get(), L"\\Process(*)\\Working Set - Private", 0, &sets)) !=
        ERROR_SUCCESS) {
        ThrowPdh(status);
    }
    if ((status = pdh.collectQueryData(query.Get())) != ERROR_SUCCESS) ThrowPdh(status);
    DWORD idCount = 0, setCount = 0;
    auto idBuffer = RawArray(ids, idCount);
    auto setBuffer = RawArray(sets, setCount);
    const auto* idItems = reinterpret_cast<const PDH_RAW_COUNTER_ITEM_W*>(idBuffer.data());
    const auto* setItems = reinterpret_cast<const PDH_RAW_COUNTER_ITEM_W*>(setBuffer.data());
    // Both arrays come from the one collection, instance by instance in the same order; the
    // instance is chosen by its id, so that processes sharing a name are told apart.
    for (DWORD i = 0; i < idCount && i < setCount; ++i) {
        if (idItems[i].RawValue.FirstValue == static_cast<LONGLONG>(id)) {
            return static_cast<double>(setItems[i].RawValue.FirstValue);
        }
    }
    throw Failure(u"The process has no instance in the performance counters", ERROR_NOT_FOUND);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
