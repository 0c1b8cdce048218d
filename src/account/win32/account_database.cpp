#include <windows.h>
#include <lm.h>

#include "account/account_database.h"
#include "win32/ansi_text.h"
#include "win32/scoped_resource.h"
#include "win32/system_failure.h"
#include "win32/system_library.h"
#include "win32/wine.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

using Win32::WideText;
// The account structures take the password as a mutable text; the calls only read it.
wchar_t* WideMutable(const SecretText& text) { return const_cast<wchar_t*>(WideText(text)); }

// Network management errors have their texts in netmsg.dll; everything else is the system's.
Failure NetFailure(NET_API_STATUS status) {
    if (status >= NERR_BASE && status <= MAX_NERR) {
        if (auto message = Win32::TryModuleMessage(status, L"netmsg.dll")) return Failure(std::move(*message), status);
    }
    return Win32::SystemFailure(status);
}

// Wine's network management library has NetUserSetInfo only as a stub that raises an exception,
// which would end the host; there the call is refused as not supported instead.
bool PasswordChangeUnsupported() { return Win32::RunningUnderWine(); }

void Check(NET_API_STATUS status) {
    if (status != NERR_Success) throw NetFailure(status);
}

// The network management library is not one that Windows always takes from the system
// directory, so it is not imported: its functions are looked up there on first use. A failed
// lookup fails the call that needed it, and the next call tries again.
struct NetworkManagement {
    decltype(&::NetUserGetInfo) userGetInfo;
    decltype(&::NetUserAdd) userAdd;
    decltype(&::NetUserDel) userDel;
    decltype(&::NetUserSetInfo) userSetInfo;
    decltype(&::NetApiBufferFree) bufferFree;
};

const NetworkManagement& Net() {
    static const NetworkManagement functions = [] {
        constexpr const wchar_t* library = L"netapi32.dll";
        return NetworkManagement{
            KDWB_SYSTEM_FUNCTION(library, NetUserGetInfo),   KDWB_SYSTEM_FUNCTION(library, NetUserAdd),
            KDWB_SYSTEM_FUNCTION(library, NetUserDel),       KDWB_SYSTEM_FUNCTION(library, NetUserSetInfo),
            KDWB_SYSTEM_FUNCTION(library, NetApiBufferFree),
        };
    }();
    return functions;
}

// A buffer that a network management call allocated, freed with NetApiBufferFree (looked up
// before any call could allocate one).
struct NetBufferTraits : Win32::NullableTraits<LPBYTE> {
    static void Close(LPBYTE buffer) noexcept { Net().bufferFree(buffer); }
};

// The status of a lookup of the account's least information: NERR_Success when it exists.
NET_API_STATUS LookUpAccount(const std::u16string& name) {
    const NetworkManagement& net = Net();
    Win32::ScopedResource<NetBufferTraits> info;
    return net.userGetInfo(nullptr, WideText(name), 0, info.Receive());
}

class LocalAccounts final : public AccountDatabase {
public:
    // Every failure of the test, a library that cannot be loaded among them, reads as no account.
    bool UserExists(const std::u16string& name) noexcept override {
        try {
            return LookUpAccount(name) == NERR_Success;
        } catch (...) {
            return false;
        }
    }

    void RequireAccount(const std::u16string& name) override { Check(LookUpAccount(name)); }

    void AddUser(const std::u16string& name, const SecretText& password) override {
        USER_INFO_1 user{};
        user.usri1_name = const_cast<wchar_t*>(WideText(name));
        user.usri1_password = WideMutable(password);
        user.usri1_priv = USER_PRIV_USER;
        user.usri1_flags = UF_SCRIPT;  // required for every account added at this level
        DWORD badField = 0;
        Check(Net().userAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&user), &badField));
    }

    void RemoveUser(const std::u16string& name) override { Check(Net().userDel(nullptr, WideText(name))); }

    void SetPassword(const std::u16string& name, const SecretText& password) override {
        if (PasswordChangeUnsupported()) Win32::ThrowSystemError(ERROR_CALL_NOT_IMPLEMENTED);
        USER_INFO_1003 info{WideMutable(password)};
        DWORD badField = 0;
        Check(Net().userSetInfo(nullptr, WideText(name), 1003, reinterpret_cast<LPBYTE>(&info), &badField));
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::User

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::User::LocalAccounts platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::User::AccountDatabase&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::User::AccountDatabase>::Platform() {
    return platform;
}
