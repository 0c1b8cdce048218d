#include <windows.h>

#include <vector>

#include "runtime/elevation.h"
#include "win32/scoped_handle.h"
#include "win32/system_failure.h"
#include "win32/token_information.h"

namespace Korvanel::Daemon::Windows::Bridge::Runtime {

namespace {

using Win32::ScopedHandle;
using Win32::TokenInformation;
using Win32::TokenUserIs;
using Win32::WellKnownSid;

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
        facts.userIsLocalSystem = TokenUserIs(token.Get(), WinLocalSystemSid);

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

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::Runtime::CallerToken platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::Runtime::SecurityToken&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Runtime::SecurityToken>::Platform() {
    return platform;
}
