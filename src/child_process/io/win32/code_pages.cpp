#include "child_process/io/win32/code_pages.h"

#include "child_process/io/console_code_pages.h"
#include "win32/ansi_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io::Win32 {

namespace {

constexpr UINT gb18030 = 54936;

class Win32ConsoleCodePages final : public ConsoleCodePages {
public:
    std::uint32_t Input() override { return ::GetConsoleCP(); }
    std::uint32_t Output() override { return ::GetConsoleOutputCP(); }
};

// Whether the system's table of `codePage` maps some byte below 0x80 to another character than
// that ASCII one (EBCDIC and the 7-bit national variants of ISO 646 do). Only asked of code pages
// that keep no state between bytes, so all 128 bytes can be converted in one call. A code page
// the system cannot convert decodes no line either: its ASCII lines are better passed on as they
// are, so that answers false.
bool MovesAscii(UINT codePage) noexcept {
    char bytes[128];
    wchar_t characters[128];
    for (int i = 0; i < 128; ++i) bytes[i] = static_cast<char>(i);
    if (::MultiByteToWideChar(codePage, 0, bytes, 128, characters, 128) != 128) return false;
    for (int i = 0; i < 128; ++i) {
        if (characters[i] != static_cast<wchar_t>(i)) return true;
    }
    return false;
}

}  // namespace

CharacterLayout LayoutOf(UINT codePage) {
    const UINT resolved = Bridge::Win32::ResolvedCodePage(codePage);
    CharacterLayout layout;
    layout.keepsAscii = resolved == CP_UTF8 || (MayKeepAscii(resolved) && !MovesAscii(resolved));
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

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io::Win32

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io::Win32::Win32ConsoleCodePages platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io::ConsoleCodePages& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io::ConsoleCodePages>::Platform() {
    return platform;
}
