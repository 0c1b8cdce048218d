#include "process/platform/win32/code_pages.h"

#include "process/platform/console_code_pages.h"
#include "win32/ansi_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

constexpr UINT gb18030 = 54936;

class Win32ConsoleCodePages final : public ConsoleCodePages {
public:
    std::uint32_t Input() override { return ::GetConsoleCP(); }
    std::uint32_t Output() override { return ::GetConsoleOutputCP(); }
};

}  // namespace

CharacterLayout LayoutOf(UINT codePage) {
    const UINT resolved = Bridge::Win32::ResolvedCodePage(codePage);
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

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::ConsoleCodePages&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Process::Platform::ConsoleCodePages>::Platform() {
    static Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::Win32ConsoleCodePages codePages;
    return codePages;
}
