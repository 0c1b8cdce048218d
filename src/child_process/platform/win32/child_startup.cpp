#include "child_process/platform/win32/child_startup.h"

#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

using Bridge::Win32::ThrowLastError;

HandleList::HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) ThrowLastError();
    list_.Reset(list);
    if (!::UpdateProcThreadAttribute(list_.Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
        ThrowLastError();
    }
}

ChildStartup::ChildStartup(const ProcessCreation& creation)
    : inherited_(std::vector<HANDLE>(creation.inherited.begin(), creation.inherited.end())) {
    startup_.StartupInfo.cb = sizeof startup_;
    startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup_.StartupInfo.hStdInput = creation.input;
    startup_.StartupInfo.hStdOutput = creation.output;
    startup_.StartupInfo.hStdError = creation.error;
    startup_.StartupInfo.lpDesktop = const_cast<wchar_t*>(creation.desktop);
    startup_.lpAttributeList = inherited_.Get();
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
