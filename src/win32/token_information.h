#pragma once

#include <windows.h>

#include <vector>

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// One class of information of a token, in a buffer of the size the system asks for.
std::vector<unsigned char> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind);
// The SID of a well-known account or group of this computer.
std::vector<unsigned char> WellKnownSid(WELL_KNOWN_SID_TYPE type);
// Whether the token's user is the well-known account `type`.
bool TokenUserIs(HANDLE token, WELL_KNOWN_SID_TYPE type);

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
