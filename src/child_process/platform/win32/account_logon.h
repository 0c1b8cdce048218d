#pragma once

#include <windows.h>
#include <userenv.h>

#include <array>

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// What a process creation is given, for the starts under an account as for the host's own.
struct ProcessCreation {
    wchar_t* commandLine = nullptr;
    DWORD flags = 0;
    void* environment = nullptr;  // none: the creator's (the secondary logon's: the account's)
    const wchar_t* directory = nullptr;
    const wchar_t* desktop = nullptr;                           // none: the creator's window station and desktop
    HANDLE input = nullptr, output = nullptr, error = nullptr;  // the child's ends of its streams
    // The only handles the child inherits, where the creation takes a handle list.
    std::array<HANDLE, 3> inherited{};
};

// Seam: the platform calls of a start under an account, each as the system makes it (a false
// return leaves its reason, if any, in the thread's last error). One real implementation; tests
// follow the calls, and what each obtains and gives back, through a double.
class AccountLogon {
public:
    virtual ~AccountLogon() = default;

    // Whether the host's process token is LocalSystem's.
    virtual bool HostIsLocalSystem() = 0;

    // LogonUserW.
    virtual bool LogonUser(const wchar_t* user, const wchar_t* domain, const wchar_t* password, DWORD logonType,
                           DWORD logonProvider, HANDLE* token) = 0;
    virtual bool CloseToken(HANDLE token) = 0;
    // LoadUserProfileW and UnloadUserProfile.
    virtual bool LoadUserProfile(HANDLE token, PROFILEINFOW& profile) = 0;
    virtual bool UnloadUserProfile(HANDLE token, HANDLE profile) = 0;
    // CreateEnvironmentBlock and DestroyEnvironmentBlock.
    virtual bool CreateEnvironmentBlock(void** environment, HANDLE token, bool inherit) = 0;
    virtual bool DestroyEnvironmentBlock(void* environment) = 0;
    // CreateProcessAsUserW, with the creation's three ends as standard streams, its handle list in
    // extended startup information (so its flags carry EXTENDED_STARTUPINFO_PRESENT) and handles
    // inherited.
    virtual bool CreateProcessAsUser(HANDLE token, const ProcessCreation& creation, PROCESS_INFORMATION& created) = 0;
    // CreateProcessWithLogonW, with the creation's three ends as standard streams; the secondary
    // logon takes no handle list.
    virtual bool CreateProcessWithLogon(const wchar_t* user, const wchar_t* domain, const wchar_t* password,
                                        DWORD logonFlags, const ProcessCreation& creation,
                                        PROCESS_INFORMATION& created) = 0;
};

using AccountLogonSeam = Bridge::Seam<AccountLogon>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::AccountLogon& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::AccountLogon>::Platform();
