#include "win32/token_information.h"

#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

std::vector<unsigned char> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    if (!::GetTokenInformation(token, kind, nullptr, 0, &size) && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        ThrowLastError();
    }
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) ThrowLastError();
    return buffer;
}

std::vector<unsigned char> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) ThrowLastError();
    sid.resize(size);
    return sid;
}

bool TokenUserIs(HANDLE token, WELL_KNOWN_SID_TYPE type) {
    const auto user = TokenInformation(token, TokenUser);
    auto account = WellKnownSid(type);
    return ::EqualSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, account.data()) != FALSE;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
