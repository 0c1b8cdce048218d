#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "child_process/platform/win32/account_logon.h"
#include "child_process/platform/win32/new_child.h"
#include "secret_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

// What a start under a new logon obtains for the child's life: the logon's token, the account's
// loaded profile and the environment made from it. They are given back, through the calls that
// obtained them and in the reverse order, when the child has ended, or at once when a later step
// of the start fails.
class LogonSession {
public:
    explicit LogonSession(AccountLogon& calls) noexcept : calls_(calls) {}
    ~LogonSession() { Release(); }
    LogonSession(const LogonSession&) = delete;
    LogonSession& operator=(const LogonSession&) = delete;

    void Release() noexcept;

    HANDLE token = nullptr;
    HANDLE profile = nullptr;
    void* environment = nullptr;

private:
    AccountLogon& calls_;
};

// Logs the account on with an interactive logon, loads its profile and makes its environment,
// as a service starts a process for another account. A step that fails ends it with that step's
// failure, and what the steps before it obtained is given back.
std::unique_ptr<LogonSession> LogOn(AccountLogon& calls, const std::u16string& account, const SecretText* password);

// Creates the child under the session's token, with the session's environment.
NewChild CreateUnderLogon(AccountLogon& calls, const LogonSession& session, const std::u16string& account,
                          ProcessCreation creation);

// Creates the child by the secondary logon, which logs the account on and loads its profile
// itself.
NewChild CreateWithSecondaryLogon(AccountLogon& calls, const std::u16string& account, const SecretText* password,
                                  const ProcessCreation& creation);

// The failure of a start's step that returned false: "STEP: " and the system's failure, or, where
// the system left no error, "STEP, and the system gave no reason" (a failure must not read as the
// system's text for success). The thread's last error must be cleared before the call.
[[noreturn]] void ThrowStepFailure(std::u16string step);
// The same for the start itself, which the caller names: the system's failure alone.
[[noreturn]] void ThrowStartFailure();

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
