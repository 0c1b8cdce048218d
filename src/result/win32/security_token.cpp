#include <windows.h>

#include <vector>

#include "result/elevation.h"
#include "win32/scoped_handle.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Runtime {

namespace {

using Win32::ScopedHandle;

std::vector<unsigned char> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    if (!::GetTokenInformation(token, kind, nullptr, 0, &size) && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        Win32::ThrowLastError();
    }
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) Win32::ThrowLastError();
    return buffer;
}

std::vector<unsigned char> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) Win32::ThrowLastError();
    sid.resize(size);
    return sid;
}

class CallerToken final : public SecurityToken {
public:
    TokenFacts ReadCallerToken() override {
        ScopedHandle token;
        // The thread's own token when it impersonates, checked as the process (OpenAsSelf) so that
        // an impersonated client without query rights on its token does not fail the test.
        if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, token.Receive())) {
            if (::GetLastError() != ERROR_NO_TOKEN) Win32::ThrowLastError();
            if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) Win32::ThrowLastError();
        }
        TokenFacts facts;
        const auto user = TokenInformation(token.Get(), TokenUser);
        const auto system = WellKnownSid(WinLocalSystemSid);
        facts.userIsLocalSystem =
            ::EqualSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, const_cast<unsigned char*>(system.data()));

        const auto groupsBuffer = TokenInformation(token.Get(), TokenGroups);
        const auto administrators = WellKnownSid(WinBuiltinAdministratorsSid);
        const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(groupsBuffer.data());
        for (DWORD i = 0; i < groups->GroupCount; ++i) {
            const SID_AND_ATTRIBUTES& group = groups->Groups[i];
            if (!::EqualSid(group.Sid, const_cast<unsigned char*>(administrators.data()))) continue;
            facts.administrators = TokenFacts::GroupState{(group.Attributes & SE_GROUP_ENABLED) != 0,
                                                          (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0};
            break;
        }
        return facts;
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::Runtime

template <>
Korvanel::Daemon::Windows::Bridge::Runtime::SecurityToken&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Runtime::SecurityToken>::Platform() {
    static Korvanel::Daemon::Windows::Bridge::Runtime::CallerToken token;
    return token;
}
