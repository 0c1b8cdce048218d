#pragma once

#include <cstddef>
#include <memory>

#include "win32/nt_success.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// The leading part of one SYSTEM_PROCESS_INFORMATION entry, 64-bit layout, with the fields that
// the toolchain's headers leave unnamed.
struct ProcessInformationEntry {
    ULONG NextEntryOffset;
    ULONG NumberOfThreads;
    LARGE_INTEGER WorkingSetPrivateSize;
    ULONG HardFaultCount;
    ULONG NumberOfThreadsHighWatermark;
    ULONGLONG CycleTime;
    LARGE_INTEGER CreateTime;
    LARGE_INTEGER UserTime;
    LARGE_INTEGER KernelTime;
    UNICODE_STRING ImageName;
    LONG BasePriority;
    HANDLE UniqueProcessId;
    HANDLE InheritedFromUniqueProcessId;
    ULONG HandleCount;
    ULONG SessionId;
    ULONG_PTR UniqueProcessKey;
    SIZE_T PeakVirtualSize;
    SIZE_T VirtualSize;
    ULONG PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
};
static_assert(offsetof(ProcessInformationEntry, CreateTime) == 0x20);
static_assert(offsetof(ProcessInformationEntry, UniqueProcessId) == 0x50);
static_assert(offsetof(ProcessInformationEntry, WorkingSetSize) == 0x90);

// One reading of the whole process table, NtQuerySystemInformation(SystemProcessInformation):
// every process with its figures, in the system's order.
class SystemProcessTable {
public:
    // Reads the table now; Status() tells whether that succeeded.
    SystemProcessTable();
    NTSTATUS Status() const noexcept { return status_; }

    // Calls `visit` with each entry in turn while it returns true; nothing when the reading failed.
    template <class Visit>
    void ForEach(Visit&& visit) const {
        if (!NT_SUCCESS(status_)) return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.get());
        for (std::size_t offset = 0;;) {
            const auto& entry = *reinterpret_cast<const ProcessInformationEntry*>(bytes + offset);
            if (!visit(entry) || entry.NextEntryOffset == 0) return;
            offset += entry.NextEntryOffset;
        }
    }

private:
    std::unique_ptr<ULONGLONG[]> buffer_;  // 8-byte aligned, as the entries need
    NTSTATUS status_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
