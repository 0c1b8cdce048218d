#pragma once

// Counts the open handles and the threads of this process, and lists the threads of any process.
// GetProcessHandleCount succeeds with 0 under Wine, so the handle count comes from the system's
// handle table instead: NtQuerySystemInformation with SystemExtendedHandleInformation lists every
// handle of every process with its owner's id, on Windows and under Wine alike.

#include <windows.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Korvanel::Daemon::Windows::Bridge::Testing {

namespace HandleCensusDetail {

// The system's layout of SystemExtendedHandleInformation (class 64); the SDK declares neither.
struct HandleEntry {
    void* object;
    ULONG_PTR uniqueProcessId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR numberOfHandles;
    ULONG_PTR reserved;
    HandleEntry handles[1];
};

constexpr ULONG systemExtendedHandleInformation = 64;
constexpr LONG statusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

}  // namespace HandleCensusDetail

// The handles this process holds now. Throws when the system refuses the query, so that a test
// can never compare two failed counts.
inline std::vector<HANDLE> OwnHandles() {
    using namespace HandleCensusDetail;
    static const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) throw std::runtime_error("NtQuerySystemInformation is missing");
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        ULONG needed = 0;
        const LONG status =
            query(systemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == statusInfoLengthMismatch) {
            // Other processes open handles meanwhile: ask for more than was needed.
            buffer.resize((needed > buffer.size() ? needed : buffer.size()) * 2);
            continue;
        }
        if (status < 0) throw std::runtime_error("the system refused the handle table query");
        break;
    }
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const ULONG_PTR self = ::GetCurrentProcessId();
    std::vector<HANDLE> handles;
    for (ULONG_PTR i = 0; i < table->numberOfHandles; ++i) {
        if (table->handles[i].uniqueProcessId == self)
            handles.push_back(reinterpret_cast<HANDLE>(table->handles[i].handleValue));
    }
    return handles;
}

// The number of handles this process holds now.
inline std::size_t CountOwnHandles() { return OwnHandles().size(); }

// The ids of the threads that `process` runs now, from a thread snapshot. Throws when the system
// refuses the snapshot, so that a refusal never reads as a process without threads.
inline std::vector<DWORD> ThreadsOf(DWORD process) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) throw std::runtime_error("the system refused a thread snapshot");
    std::vector<DWORD> threads;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) threads.push_back(entry.th32ThreadID);
    }
    ::CloseHandle(snapshot);
    return threads;
}

// The number of threads this process runs now.
inline std::size_t CountOwnThreads() { return ThreadsOf(::GetCurrentProcessId()).size(); }

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
