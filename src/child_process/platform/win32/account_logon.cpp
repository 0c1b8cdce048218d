#include "child_process/platform/win32/account_logon.h"

#include "child_process/platform/win32/child_startup.h"
#include "win32/scoped_handle.h"
#include "win32/system_failure.h"
#include "win32/system_library.h"
#include "win32/token_information.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

using Bridge::Win32::SystemFunctionAs;

// The profile and environment calls, from userenv.dll in the system directory, found the first
// time a start under a new logon needs them: a host that never makes one never loads the DLL.
struct UserEnvironment {
    decltype(&::LoadUserProfileW) loadUserProfile =
        SystemFunctionAs<decltype(&::LoadUserProfileW)>(L"userenv.dll", "LoadUserProfileW");
    decltype(&::UnloadUserProfile) unloadUserProfile =
        SystemFunctionAs<decltype(&::UnloadUserProfile)>(L"userenv.dll", "UnloadUserProfile");
    decltype(&::CreateEnvironmentBlock) createEnvironmentBlock =
        SystemFunctionAs<decltype(&::CreateEnvironmentBlock)>(L"userenv.dll", "CreateEnvironmentBlock");
    decltype(&::DestroyEnvironmentBlock) destroyEnvironmentBlock =
        SystemFunctionAs<decltype(&::DestroyEnvironmentBlock)>(L"userenv.dll", "DestroyEnvironmentBlock");
};

// Fails with the system's message while userenv.dll cannot be loaded; tried again next time.
const UserEnvironment& Userenv() {
    static const UserEnvironment functions;
    return functions;
}

class SystemAccountLogon final : public AccountLogon {
public:
    bool HostIsLocalSystem() override {
        // The process token's user never changes; a query that fails is tried again next time.
        static const bool localSystem = [] {
            Bridge::Win32::ScopedHandle token;
            if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) {
                Bridge::Win32::ThrowLastError();
            }
            return Bridge::Win32::TokenUserIs(token.Get(), WinLocalSystemSid);
        }();
        return localSystem;
    }

    bool LogonUser(const wchar_t* user, const wchar_t* domain, const wchar_t* password, DWORD logonType,
                   DWORD logonProvider, HANDLE* token) override {
        return ::LogonUserW(user, domain, password, logonType, logonProvider, token) != FALSE;
    }

    bool CloseToken(HANDLE token) override { return ::CloseHandle(token) != FALSE; }

    bool LoadUserProfile(HANDLE token, PROFILEINFOW& profile) override {
        return Userenv().loadUserProfile(token, &profile) != FALSE;
    }

    bool UnloadUserProfile(HANDLE token, HANDLE profile) override {
        return Userenv().unloadUserProfile(token, profile) != FALSE;
    }

    bool CreateEnvironmentBlock(void** environment, HANDLE token, bool inherit) override {
        return Userenv().createEnvironmentBlock(environment, token, inherit ? TRUE : FALSE) != FALSE;
    }

    bool DestroyEnvironmentBlock(void* environment) override {
        return Userenv().destroyEnvironmentBlock(environment) != FALSE;
    }

    bool CreateProcessAsUser(HANDLE token, const ProcessCreation& creation, PROCESS_INFORMATION& created) override {
        ChildStartup startup(creation);
        ::SetLastError(ERROR_SUCCESS);
        return ::CreateProcessAsUserW(token, nullptr, creation.commandLine, nullptr, nullptr, TRUE, creation.flags,
                                      creation.environment, creation.directory, startup.Get(), &created) != FALSE;
    }

    bool CreateProcessWithLogon(const wchar_t* user, const wchar_t* domain, const wchar_t* password, DWORD logonFlags,
                                const ProcessCreation& creation, PROCESS_INFORMATION& created) override {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = creation.input;
        startup.hStdOutput = creation.output;
        startup.hStdError = creation.error;
        startup.lpDesktop = const_cast<wchar_t*>(creation.desktop);
        return ::CreateProcessWithLogonW(user, domain, password, logonFlags, nullptr, creation.commandLine,
                                         creation.flags, creation.environment, creation.directory, &startup,
                                         &created) != FALSE;
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::SystemAccountLogon platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::AccountLogon& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::AccountLogon>::Platform() {
    return platform;
}
