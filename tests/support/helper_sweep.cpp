#include "helper_sweep.h"

#include <windows.h>
#include <winternl.h>

#include <cwchar>
#include <string_view>

#include "win32/nt_success.h"
#include "win32/process_basic_information.h"
#include "win32/process_times.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

namespace {

bool IsHelperImage(std::wstring_view path) {
    constexpr std::wstring_view name = L"\\kdwb_helper.exe";
    return path.size() >= name.size() &&
           _wcsnicmp(path.data() + path.size() - name.size(), name.data(), name.size()) == 0;
}

}  // namespace

// Wine's process table lists a process only once it runs, and a start that hangs never gets
// there; so every possible id is tried, and the parent that the server records decides. Ids are
// reused at once: a process created before this one names an earlier owner of this id as its
// parent (Wine's own services do, their starter long gone), and is left alone; so are this
// process's console host and Wine's desktop, which it started too (killing those ends the whole
// Wine session).
void KillEveryHelperOfThisProcess() {
    using Bridge::Win32::CreationTimeOf;
    const auto ownCreation = CreationTimeOf(::GetCurrentProcess());
    if (!ownCreation) return;
    for (DWORD id = 4; id < 65536; id += 4) {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id);
        if (!process) continue;
        Bridge::Win32::BasicProcessInformation basic{};
        if (NT_SUCCESS(::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr)) &&
            basic.parentProcessId == ::GetCurrentProcessId()) {
            const auto created = CreationTimeOf(process);
            wchar_t image[MAX_PATH];
            DWORD size = MAX_PATH;
            if (created && *created >= *ownCreation &&
                (!::QueryFullProcessImageNameW(process, 0, image, &size) || IsHelperImage(image))) {
                ::TerminateProcess(process, 1);
            }
        }
        ::CloseHandle(process);
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
