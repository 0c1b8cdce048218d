#include "child_process/platform/win32/account_start.h"

#include <optional>

#include "error_code.h"
#include "win32/ansi_text.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

using Bridge::Win32::WideText;

// An account name as the logon calls take it. DOMAIN\user and user@domain go as they are (the
// latter with no domain); a bare name is an account of this computer (".").
struct AccountName {
    std::u16string user;
    std::optional<std::u16string> domain;

    explicit AccountName(const std::u16string& account) : user(account) {
        if (const auto slash = account.find(u'\\'); slash != std::u16string::npos) {
            domain = account.substr(0, slash);
            user = account.substr(slash + 1);
        } else if (account.find(u'@') == std::u16string::npos) {
            domain = u".";
        }
    }
    const wchar_t* User() const noexcept { return WideText(user); }
    const wchar_t* Domain() const noexcept { return domain ? WideText(*domain) : nullptr; }
};

const wchar_t* PasswordText(const SecretText* password) noexcept {
    return password != nullptr ? WideText(*password) : L"";
}

}  // namespace

void ThrowStepFailure(std::u16string step) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_SUCCESS) {
        step += u", and the system gave no reason";
        throw Failure(std::move(step), ErrorCode::UnidentifiedError);
    }
    const Failure reason = Bridge::Win32::SystemFailure(code);
    step += u": ";
    step += reason.Message();
    throw Failure(std::move(step), code, reason.GetKind());
}

void ThrowStartFailure() { Bridge::Win32::ThrowLastError(); }

void LogonSession::Release() noexcept {
    if (environment != nullptr) calls_.DestroyEnvironmentBlock(std::exchange(environment, nullptr));
    // The profile stays loaded while processes of the account still use it; this gives back the
    // start's own hold on it (and closes the key that stands for it).
    if (profile != nullptr) calls_.UnloadUserProfile(token, std::exchange(profile, nullptr));
    if (token != nullptr) calls_.CloseToken(std::exchange(token, nullptr));
}

std::unique_ptr<LogonSession> LogOn(AccountLogon& calls, const std::u16string& account, const SecretText* password) {
    const AccountName name(account);
    auto session = std::make_unique<LogonSession>(calls);
    // An interactive logon takes the account's right to log on locally, as the secondary logon
    // does; it needs no privilege of the caller's.
    HANDLE token = nullptr;
    ::SetLastError(ERROR_SUCCESS);
    if (!calls.LogonUser(name.User(), name.Domain(), PasswordText(password), LOGON32_LOGON_INTERACTIVE,
                         LOGON32_PROVIDER_DEFAULT, &token)) {
        ThrowStepFailure(u"The account " + account + u" could not be logged on");
    }
    session->token = token;

    // A logon loads no profile: without it the child would find no registry hive of its own
    // (HKEY_CURRENT_USER) and no profile folders. PI_NOUI: a service has no one to show a
    // profile's error to.
    std::u16string profileName = name.user.substr(0, name.user.find(u'@'));
    PROFILEINFOW profile{};
    profile.dwSize = sizeof profile;
    profile.dwFlags = PI_NOUI;
    profile.lpUserName = reinterpret_cast<wchar_t*>(profileName.data());
    ::SetLastError(ERROR_SUCCESS);
    if (!calls.LoadUserProfile(session->token, profile)) {
        ThrowStepFailure(u"The profile of the account " + account + u" could not be loaded");
    }
    session->profile = profile.hProfile;

    // The account's own variables (its profile's folders, its name), none of the host's.
    void* environment = nullptr;
    ::SetLastError(ERROR_SUCCESS);
    if (!calls.CreateEnvironmentBlock(&environment, session->token, false)) {
        ThrowStepFailure(u"The environment of the account " + account + u" could not be made");
    }
    session->environment = environment;
    return session;
}

NewChild CreateUnderLogon(AccountLogon& calls, const LogonSession& session, const std::u16string& account,
                          ProcessCreation creation) {
    // The account's own block (UTF-16, as CREATE_UNICODE_ENVIRONMENT says), unless the start
    // made one from it already.
    if (creation.environment == nullptr) creation.environment = session.environment;
    creation.flags |= EXTENDED_STARTUPINFO_PRESENT;  // the startup information carries the handle list
    // The window station and desktop: a new logon has no right to the service's own (Service-0x0-3e7$
    // for LocalSystem), which the child would inherit and on which a console program then fails
    // to initialise (0xC0000142). The empty name makes the system give the child's logon a window
    // station and desktop of its own, made for that logon session and that account, as it does for
    // a service that runs under an account; they go when the logon's last process has ended.
    // Granting the new logon's SID access to the service's station and desktop instead would open
    // the station that every LocalSystem service of the session shares (its clipboard, its atoms,
    // its desktop's windows and hooks) to an account the host trusts less, rewrite lists that
    // other processes edit too, and leave entries behind whenever the host ends before its child;
    // a station and desktop made by the library would need the process's window station swapped
    // while the desktop is created, a change of process-wide state in the middle of a start.
    creation.desktop = L"";
    PROCESS_INFORMATION created{};
    ::SetLastError(ERROR_SUCCESS);
    if (!calls.CreateProcessAsUser(session.token, creation, created)) {
        ThrowStepFailure(u"The child process could not be started under the account " + account);
    }
    return NewChild(created);
}

NewChild CreateWithSecondaryLogon(AccountLogon& calls, const std::u16string& account, const SecretText* password,
                                  const ProcessCreation& creation) {
    const AccountName name(account);
    PROCESS_INFORMATION created{};
    ::SetLastError(ERROR_SUCCESS);
    // LOGON_WITH_PROFILE loads the account's profile, so that the child finds its own registry
    // hive (HKEY_CURRENT_USER) and folders.
    if (!calls.CreateProcessWithLogon(name.User(), name.Domain(), PasswordText(password), LOGON_WITH_PROFILE, creation,
                                      created)) {
        ThrowStepFailure(u"The child process could not be started under the account " + account);
    }
    return NewChild(created);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
