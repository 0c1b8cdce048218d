// The line splitter of a child's streams: any bytes in any chunking give the same lines and
// pieces as in one piece; no line or piece holds a break or is longer than the piece limit; a
// piece that is not the last of its line is cut between two characters of the code page; and the
// lines and pieces joined, each line with the break that followed it in the input (LF, CR or
// CR LF; none after an unterminated last line), give the input back.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "child_process/io/line_splitter.h"
#include "fuzz_support.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Fuzz::Require;
using Bridge::Process::ChildProcess::io::CharacterLayout;
using Bridge::Process::ChildProcess::io::LineSplitter;
using Lines = std::vector<std::string>;

template <class Chunks>
Lines Split(const Chunks& chunks, std::size_t limit, const CharacterLayout& layout) {
    LineSplitter splitter(limit);
    Lines lines;
    auto add = [&](std::string_view line) { lines.emplace_back(line); };
    for (std::string_view chunk : chunks) splitter.Feed(chunk, add, layout);
    splitter.Finish(add);
    return lines;
}

CharacterLayout LayoutFor(int kind) {
    CharacterLayout layout;
    switch (kind) {
        case 0: break;
        case 1: layout.kind = CharacterLayout::Kind::Utf8; break;
        case 2:  // the lead bytes of code page 932
            layout.kind = CharacterLayout::Kind::DoubleByte;
            for (int b = 0x81; b <= 0x9F; ++b) layout.leadBytes[b] = true;
            for (int b = 0xE0; b <= 0xFC; ++b) layout.leadBytes[b] = true;
            break;
        case 3: layout.kind = CharacterLayout::Kind::Gb18030; break;
        default: layout.kind = CharacterLayout::Kind::Shifting;
    }
    return layout;
}

bool IsBreak(char c) { return c == '\r' || c == '\n'; }

// The length of the character at `i` in a code page of lead bytes: two bytes from a lead byte,
// and in GB18030 four when a digit follows the lead byte.
std::size_t CharacterLength(const CharacterLayout& layout, std::string_view bytes, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    if (layout.kind == CharacterLayout::Kind::DoubleByte) return layout.leadBytes[at(i)] ? 2 : 1;
    if (at(i) < 0x81 || at(i) > 0xFE) return 1;
    return i + 1 < bytes.size() && at(i + 1) >= 0x30 && at(i + 1) <= 0x39 ? 4 : 2;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A piece that is not the last of its line must end between two characters, walking from the
// start of the line; in UTF-8, no piece ends before a continuation byte of a character whose lead
// byte stands in the piece's last three bytes.
void RequireCutBetweenCharacters(std::string_view input, std::size_t lineStart, std::size_t cut,
                                 const CharacterLayout& layout) {
    switch (layout.kind) {
        case CharacterLayout::Kind::DoubleByte:
        case CharacterLayout::Kind::Gb18030: {
            std::size_t i = lineStart;
            while (i < cut) i += CharacterLength(layout, input, i);
            Require(i == cut, "a piece ends between two characters of the code page");
            break;
        }
        case CharacterLayout::Kind::Utf8: {
            if (!IsContinuation(input[cut])) break;
            std::size_t lead = cut;
            while (lead > lineStart && cut - lead < 3 && IsContinuation(input[lead - 1])) --lead;
            const bool splitsCharacter =
                lead > lineStart && cut - lead < 3 && (static_cast<unsigned char>(input[lead - 1]) & 0xC0) == 0xC0;
            Require(!splitsCharacter, "a UTF-8 piece ends between characters");
            break;
        }
        default: break;  // single bytes, and the shifting code pages, which are cut at the limit
    }
}

// Walks the input: each line or piece stands there where the last one ended; a line ends at a
// break, a piece that is not the last of its line ends inside the line.
void RequireJoinToTheInput(const Lines& lines, std::string_view input, std::size_t limit,
                           const CharacterLayout& layout) {
    std::size_t at = 0;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        Require(line.find_first_of("\r\n") == std::string::npos, "no line holds a break");
        Require(line.size() <= limit, "no line or piece is longer than the limit");
        Require(input.substr(at, line.size()) == line, "each line stands in the input where the last one ended");
        at += line.size();
        if (at == input.size()) {
            Require(i + 1 == lines.size(), "an unterminated line is the last");
            break;
        }
        if (!IsBreak(input[at])) {
            // A piece: its line goes on in the next one.
            Require(!line.empty() && i + 1 < lines.size(), "a piece is followed by the rest of its line");
            RequireCutBetweenCharacters(input, lineStart, at, layout);
            continue;
        }
        at += (input.compare(at, 2, "\r\n") == 0) ? 2 : 1;
        lineStart = at;
    }
    Require(at == input.size(), "the lines, pieces and breaks are the whole input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    // The piece limit (small, so that pieces happen; or the real one), the code page's layout, a
    // chunking (the sizes of reads, empty ones too), then the stream's bytes.
    const std::size_t limit =
        provider.ConsumeBool() ? provider.ConsumeIntegralInRange<std::size_t>(4, 40) : LineSplitter::pieceLimit;
    const CharacterLayout layout = LayoutFor(provider.ConsumeIntegralInRange(0, 4));
    std::vector<std::size_t> sizes;
    const std::size_t cuts = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < cuts; ++i) sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, 64));
    const std::string input = provider.ConsumeRemainingBytesAsString();

    const Lines whole = Split(std::vector<std::string_view>{input}, limit, layout);
    RequireJoinToTheInput(whole, input, limit, layout);

    std::vector<std::string_view> chunks;
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        const std::size_t length = sizes.empty() ? 1 : sizes[i % sizes.size()];
        chunks.push_back(std::string_view(input).substr(at, length));
        at += length;
        if (i > input.size() + sizes.size()) sizes.assign(1, 1);  // only empty reads: go on byte by byte
    }
    Require(Split(chunks, limit, layout) == whole, "any chunking gives the lines of one piece");

    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(std::string_view(input).substr(i, 1));
    Require(Split(bytes, limit, layout) == whole, "byte by byte gives the lines of one piece");
    return 0;
}
