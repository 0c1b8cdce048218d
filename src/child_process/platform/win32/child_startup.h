#pragma once

#include <windows.h>

#include <vector>

#include "child_process/platform/win32/account_logon.h"
#include "cxx_runtime/lock.h"
#include "win32/scoped_resource.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// An initialised attribute list; DeleteProcThreadAttributeList undoes the initialisation.
struct AttributeListTraits : Bridge::Win32::NullableTraits<LPPROC_THREAD_ATTRIBUTE_LIST> {
    static void Close(LPPROC_THREAD_ATTRIBUTE_LIST list) noexcept { ::DeleteProcThreadAttributeList(list); }
};

// The attribute list that limits inheritance to the given handles.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles);
    LPPROC_THREAD_ATTRIBUTE_LIST Get() const noexcept { return list_.Get(); }

private:
    std::vector<HANDLE> handles_;  // must outlive the list, which points into it
    std::vector<unsigned char> storage_;
    // Declared last, so that the list is deleted before its storage and the handles go.
    Bridge::Win32::ScopedResource<AttributeListTraits> list_;
};

// The extended startup information of a creation: its three ends as the standard streams, its
// handle list as the only handles inherited, its desktop.
class ChildStartup {
public:
    explicit ChildStartup(const ProcessCreation& creation);
    ChildStartup(const ChildStartup&) = delete;
    ChildStartup& operator=(const ChildStartup&) = delete;
    STARTUPINFOW* Get() noexcept { return &startup_.StartupInfo; }

private:
    HandleList inherited_;
    STARTUPINFOEXW startup_{};
};

// Held while the library starts a process (a child, a stop's helper): under Wine one start at a
// time, elsewhere nothing.
CxxRuntime::Locked<> OneStartAtATimeUnderWine() noexcept;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
