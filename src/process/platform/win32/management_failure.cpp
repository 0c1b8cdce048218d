#include "process/platform/win32/management_failure.h"

#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

Failure ManagementFailure(HRESULT status) {
    const auto code = static_cast<DWORD>(status);
    auto text = Bridge::Win32::TrySystemMessage(code);
    // The service's own codes (0x80041001 and on) have their texts in its utility library.
    if (!text) text = Bridge::Win32::TryModuleMessage(code, L"wbem\\wmiutils.dll");
    return Bridge::Win32::SourcedFailure(u"Management service error", code, std::move(text));
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
