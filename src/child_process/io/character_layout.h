#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

// How the bytes of a stream's code page make characters: enough to cut a long line between two
// characters, never inside one.
struct CharacterLayout {
    enum class Kind : std::uint8_t {
        SingleByte,  // every byte is a character
        DoubleByte,  // a lead byte and the byte after it are one character
        Utf8,
        Gb18030,  // one, two or four bytes: a lead byte followed by a digit starts four
        // The 7-bit code pages that shift between character sets (ISO-2022, HZ, UTF-7): their
        // characters depend on a state that no cut keeps, so they are cut at the byte limit.
        Shifting,
    };
    Kind kind = Kind::SingleByte;
    std::array<bool, 256> leadBytes{};  // DoubleByte only
    // Every byte below 0x80 stands for that ASCII character wherever it appears: a line of such
    // bytes is its own text and needs no decoding.
    bool keepsAscii = true;

    // The longest prefix of `bytes` of at most `limit` bytes that ends between two characters;
    // `bytes` begins at a character. Never 0 for a non-empty input: a character longer than the
    // limit, or bytes that are no character, are cut at the limit.
    std::size_t Cut(std::string_view bytes, std::size_t limit) const noexcept {
        if (bytes.size() <= limit) return bytes.size();
        const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
        std::size_t cut = limit;
        switch (kind) {
            case Kind::SingleByte:
            case Kind::Shifting: break;
            case Kind::Utf8: {
                // Back from the first byte of the next piece over at most three continuation bytes.
                std::size_t start = limit;
                while (start > 0 && limit - start < 3 && (at(start) & 0xC0) == 0x80) --start;
                if ((at(start) & 0xC0) != 0x80) cut = start;
                break;
            }
            case Kind::DoubleByte:
            case Kind::Gb18030: {
                // A trail byte can look like a lead byte, so the walk starts where a character does.
                std::size_t i = 0;
                for (;;) {
                    std::size_t length = 1;
                    if (kind == Kind::DoubleByte) {
                        if (leadBytes[at(i)]) length = 2;
                    } else if (at(i) >= 0x81 && at(i) <= 0xFE) {
                        length = i + 1 < bytes.size() && at(i + 1) >= 0x30 && at(i + 1) <= 0x39 ? 4 : 2;
                    }
                    if (i + length > limit) break;
                    i += length;
                }
                cut = i;
                break;
            }
        }
        return cut == 0 ? limit : cut;
    }
};

// Whether `codePage` (a resolved number, never 0) can keep ASCII as it is, as far as its number
// tells: not UTF-7 (65000) and the 7-bit code pages that shift between character sets, ISO-2022
// (50220-50229) and HZ (52936), where "+", ESC or "~" begin a shift and the ASCII bytes after it
// stand for other characters. The system's tables decide for the others.
constexpr bool MayKeepAscii(std::uint32_t codePage) noexcept {
    constexpr std::uint32_t utf7 = 65000, hz = 52936, iso2022First = 50220, iso2022Last = 50229;
    return codePage != utf7 && codePage != hz && !(codePage >= iso2022First && codePage <= iso2022Last);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
