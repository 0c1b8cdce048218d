#include "process/platform/win32/system_process_table.h"

#include "win32/nt_success.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {
constexpr NTSTATUS infoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);  // STATUS_INFO_LENGTH_MISMATCH
}  // namespace

SystemProcessTable::SystemProcessTable() : status_(infoLengthMismatch) {
    // The table grows between calls, so the size the call asks for is taken with room to spare
    // and the call repeated a few times at most. The buffer is not cleared first: the call
    // writes what is read.
    std::size_t units = 256 * 1024 / sizeof(ULONGLONG);
    buffer_ = std::make_unique_for_overwrite<ULONGLONG[]>(units);
    for (int attempt = 0; attempt < 4 && status_ == infoLengthMismatch; ++attempt) {
        ULONG needed = 0;
        status_ = ::NtQuerySystemInformation(SystemProcessInformation, buffer_.get(),
                                             static_cast<ULONG>(units * sizeof(ULONGLONG)), &needed);
        if (status_ == infoLengthMismatch) {
            units = (static_cast<std::size_t>(needed) + 64 * 1024) / sizeof(ULONGLONG) + 1;
            buffer_ = std::make_unique_for_overwrite<ULONGLONG[]>(units);
        }
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
