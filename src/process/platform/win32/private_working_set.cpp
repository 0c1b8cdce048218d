#include "process/platform/win32/private_working_set.h"

#include <pdh.h>
#include <pdhmsg.h>
#include <psapi.h>

#include <vector>

#include "win32/com.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

// PROCESS_MEMORY_COUNTERS_EX2 (Windows 10 1809 and later), which the toolchain's headers lack.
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

[[noreturn]] void ThrowPdh(PDH_STATUS status) { throw PdhFailure(status); }

struct Query {
    PDH_HQUERY handle = nullptr;
    ~Query() {
        if (handle != nullptr) ::PdhCloseQuery(handle);
    }
};

std::vector<unsigned char> RawArray(PDH_HCOUNTER counter, DWORD& count) {
    DWORD size = 0;
    count = 0;
    PDH_STATUS status = ::PdhGetRawCounterArrayW(counter, &size, &count, nullptr);
    if (status != static_cast<PDH_STATUS>(PDH_MORE_DATA)) ThrowPdh(status);
    std::vector<unsigned char> buffer(size);
    status = ::PdhGetRawCounterArrayW(counter, &size, &count, reinterpret_cast<PDH_RAW_COUNTER_ITEM_W*>(buffer.data()));
    if (status != ERROR_SUCCESS) ThrowPdh(status);
    return buffer;
}

// Older systems: the "Process" counters of one performance-data query, the instance chosen by
// its "ID Process" value, so that processes sharing a name are told apart.
double FromPerformanceCounters(DWORD id) {
    Query query;
    PDH_STATUS status = ::PdhOpenQueryW(nullptr, 0, &query.handle);
    if (status != ERROR_SUCCESS) ThrowPdh(status);
    PDH_HCOUNTER ids = nullptr, sets = nullptr;
    if ((status = ::PdhAddEnglishCounterW(query.handle, L"\\Process(*)\\ID Process", 0, &ids)) != ERROR_SUCCESS) ThrowPdh(status);
    if ((status = ::PdhAddEnglishCounterW(query.handle, L"\\Process(*)\\Working Set - Private", 0, &sets)) != ERROR_SUCCESS) {
        ThrowPdh(status);
    }
    if ((status = ::PdhCollectQueryData(query.handle)) != ERROR_SUCCESS) ThrowPdh(status);
    DWORD idCount = 0, setCount = 0;
    auto idBuffer = RawArray(ids, idCount);
    auto setBuffer = RawArray(sets, setCount);
    const auto* idItems = reinterpret_cast<const PDH_RAW_COUNTER_ITEM_W*>(idBuffer.data());
    const auto* setItems = reinterpret_cast<const PDH_RAW_COUNTER_ITEM_W*>(setBuffer.data());
    // Both arrays come from the one collection, instance by instance in the same order.
    for (DWORD i = 0; i < idCount && i < setCount; ++i) {
        if (idItems[i].RawValue.FirstValue == static_cast<LONGLONG>(id)) {
            return static_cast<double>(setItems[i].RawValue.FirstValue);
        }
    }
    throw Failure(u"The process has no instance in the performance counters");
}

}  // namespace

// The performance-counter library's codes have their texts in pdh.dll, not in the system's table.
Failure PdhFailure(PDH_STATUS status) {
    const auto code = static_cast<DWORD>(status);
    if (auto message = Bridge::Win32::TryModuleMessage(code, L"pdh.dll")) return Failure(std::move(*message), code);
    return Bridge::Win32::ComFailure(static_cast<HRESULT>(status));
}

double PrivateWorkingSetOf(HANDLE process, DWORD id) {
    MemoryCountersEx2 counters{};
    counters.cb = sizeof counters;
    // Systems that do not know this form refuse the call for its size and take the counters
    // path; Wine accepts it and leaves the private working set at 0.
    if (::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        return static_cast<double>(counters.PrivateWorkingSetSize);
    }
    return FromPerformanceCounters(id);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
