#include "win32/com.h"

#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

Failure ComFailure(HRESULT hr) {
    const auto code = static_cast<DWORD>(hr);
    if (auto message = TrySystemMessage(code)) return Failure(std::move(*message), code);
    static constexpr char16_t hex[] = u"0123456789ABCDEF";
    std::u16string message = u"COM error 0x";
    for (int shift = 28; shift >= 0; shift -= 4) message.push_back(hex[(code >> shift) & 0xF]);
    return Failure(std::move(message), code);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
