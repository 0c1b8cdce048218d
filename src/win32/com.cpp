#include "win32/com.h"

#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

Failure ComFailure(HRESULT hr) {
    const auto code = static_cast<DWORD>(hr);
    if (auto message = TrySystemMessage(code)) return Failure(std::move(*message), code);
    return Failure(u"COM error " + HexCode(code), code);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
