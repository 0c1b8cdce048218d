#include "process/platform/win32/code_pages.h"

#include <climits>

#include "process/platform/console_code_pages.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

constexpr UINT gb18030 = 54936;

UINT Resolved(UINT codePage) noexcept { return codePage == CP_ACP ? ::GetACP() : codePage; }

class Win32ConsoleCodePages final : public ConsoleCodePages {
public:
    std::uint32_t Input() override { return ::GetConsoleCP(); }
    std::uint32_t Output() override { return ::GetConsoleOutputCP(); }
};

}  // namespace

bool TakesNoDefaultCharacter(UINT codePage) noexcept {
    switch (codePage) {
        case 42:     // Symbol
        case 50220:  // ISO-2022-JP and its variants
        case 50221:
        case 50222:
        case 50225:  // ISO-2022-KR
        case 50227:  // ISO-2022-CN
        case 50229:
        case 52936:  // HZ-GB2312
        case gb18030:
        case CP_UTF7:
        case CP_UTF8:
            return true;
        default:
            return codePage >= 57002 && codePage <= 57011;  // ISCII
    }
}

CharacterLayout LayoutOf(UINT codePage) {
    const UINT resolved = Resolved(codePage);
    CharacterLayout layout;
    if (resolved == CP_UTF8) {
        layout.kind = CharacterLayout::Kind::Utf8;
        return layout;
    }
    if (resolved == gb18030) {
        layout.kind = CharacterLayout::Kind::Gb18030;
        return layout;
    }
    CPINFO info{};
    if (!::GetCPInfo(resolved, &info) || info.MaxCharSize > 2) {
        layout.kind = CharacterLayout::Kind::Shifting;
        return layout;
    }
    if (info.MaxCharSize == 2) {
        layout.kind = CharacterLayout::Kind::DoubleByte;
        for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
            for (unsigned byte = info.LeadByte[i]; byte <= info.LeadByte[i + 1]; ++byte) layout.leadBytes[byte] = true;
        }
    }
    return layout;
}

std::string Encode(UINT codePage, std::u16string_view text) {
    std::string bytes;
    if (text.empty()) return bytes;
    if (text.size() > INT_MAX) throw Failure(u"Text is too long");
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    const char* defaultChar = TakesNoDefaultCharacter(Resolved(codePage)) ? nullptr : "?";
    const int size = ::WideCharToMultiByte(codePage, 0, wide, length, nullptr, 0, defaultChar, nullptr);
    if (size <= 0) Bridge::Win32::ThrowLastError();
    bytes.resize(static_cast<std::size_t>(size));
    if (::WideCharToMultiByte(codePage, 0, wide, length, bytes.data(), size, defaultChar, nullptr) <= 0) {
        Bridge::Win32::ThrowLastError();
    }
    return bytes;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::ConsoleCodePages&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Process::Platform::ConsoleCodePages>::Platform() {
    static Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::Win32ConsoleCodePages codePages;
    return codePages;
}
