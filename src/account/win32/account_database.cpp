#include <windows.h>
#include <aclapi.h>
#include <lm.h>

#include "account/account_database.h"
#include "win32/ansi_text.h"
#include "win32/system_failure.h"
#include "win32/wine.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

using Win32::WideText;
wchar_t* WideMutable(const SecretText& text) {
    return const_cast<wchar_t*>(reinterpret_cast<const wchar_t*>(text.CString()));
}

// Network management errors have their texts in netmsg.dll; everything else is the system's.
Failure NetFailure(NET_API_STATUS status) {
    if (status >= NERR_BASE && status <= MAX_NERR) {
        HMODULE messages = ::LoadLibraryExW(L"netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (messages != nullptr) {
            auto message = Win32::TrySystemMessage(status, messages);
            ::FreeLibrary(messages);
            if (message) return Failure(std::move(*message), status);
        }
    }
    return Win32::SystemFailure(status);
}

// Wine's network management library has NetUserSetInfo only as a stub that raises an exception,
// which would end the host; there the call is refused as not supported instead.
bool PasswordChangeUnsupported() { return Win32::RunningUnderWine(); }

void Check(NET_API_STATUS status) {
    if (status != NERR_Success) throw NetFailure(status);
}

class LocalAccounts final : public AccountDatabase {
public:
    bool UserExists(const std::u16string& name) noexcept override {
        LPBYTE info = nullptr;
        const NET_API_STATUS status = ::NetUserGetInfo(nullptr, WideText(name), 0, &info);
        if (info != nullptr) ::NetApiBufferFree(info);
        return status == NERR_Success;
    }

    void RequireAccount(const std::u16string& name) override {
        LPBYTE info = nullptr;
        const NET_API_STATUS status = ::NetUserGetInfo(nullptr, WideText(name), 0, &info);
        if (info != nullptr) ::NetApiBufferFree(info);
        Check(status);
    }

    void AddUser(const std::u16string& name, const SecretText& password) override {
        USER_INFO_1 user{};
        user.usri1_name = const_cast<wchar_t*>(WideText(name));
        user.usri1_password = WideMutable(password);
        user.usri1_priv = USER_PRIV_USER;
        user.usri1_flags = UF_SCRIPT;  // required for every account added at this level
        DWORD badField = 0;
        Check(::NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&user), &badField));
    }

    void RemoveUser(const std::u16string& name) override { Check(::NetUserDel(nullptr, WideText(name))); }

    void SetPassword(const std::u16string& name, const SecretText& password) override {
        if (PasswordChangeUnsupported()) Win32::ThrowSystemError(ERROR_CALL_NOT_IMPLEMENTED);
        USER_INFO_1003 info{WideMutable(password)};
        DWORD badField = 0;
        Check(::NetUserSetInfo(nullptr, WideText(name), 1003, reinterpret_cast<LPBYTE>(&info), &badField));
    }
};

class FileAccessControl final : public AccessControl {
public:
    void GrantFullControl(const std::u16string& accountName, const std::u16string& directory) override {
        PACL current = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        DWORD error = ::GetNamedSecurityInfoW(WideText(directory), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, &current, nullptr, &descriptor);
        if (error != ERROR_SUCCESS) Win32::ThrowSystemError(error);
        struct Release {
            PSECURITY_DESCRIPTOR descriptor;
            PACL updated = nullptr;
            ~Release() {
                if (updated != nullptr) ::LocalFree(updated);
                ::LocalFree(descriptor);
            }
        } release{descriptor};

        EXPLICIT_ACCESS_W entry{};
        entry.grfAccessPermissions = 0x1F01FF;  // FILE_ALL_ACCESS: full control
        entry.grfAccessMode = GRANT_ACCESS;      // an allow entry beside the existing ones
        entry.grfInheritance = CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE;
        entry.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
        entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
        entry.Trustee.ptstrName = const_cast<wchar_t*>(WideText(accountName));
        // The name is resolved to its security identifier here; one that does not resolve fails
        // before anything is written.
        error = ::SetEntriesInAclW(1, &entry, current, &release.updated);
        if (error != ERROR_SUCCESS) Win32::ThrowSystemError(error);
        error = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(WideText(directory)), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, release.updated, nullptr);
        if (error != ERROR_SUCCESS) Win32::ThrowSystemError(error);
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::User

template <>
Korvanel::Daemon::Windows::Bridge::User::AccountDatabase&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::User::AccountDatabase>::Platform() {
    static Korvanel::Daemon::Windows::Bridge::User::LocalAccounts accounts;
    return accounts;
}

template <>
Korvanel::Daemon::Windows::Bridge::User::AccessControl&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::User::AccessControl>::Platform() {
    static Korvanel::Daemon::Windows::Bridge::User::FileAccessControl control;
    return control;
}
