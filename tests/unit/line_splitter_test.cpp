/*
 * Feeds byte chunks to a splitter and compares the pieces its callback receives with the expected
 * lines. Chunks go through Feed in order, and one Finish after the last of them hands over text
 * that no line break ended. The first test looks at breaks across chunks, the other two at lines
 * longer than the limit, where a piece may not end inside a character and the buffer must stay
 * bounded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "child_process/io/line_splitter.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Process::ChildProcess::io::CharacterLayout;
using Bridge::Process::ChildProcess::io::LineSplitter;

// Runs one splitter over all the chunks, so that a CR at the end of one can still pair with an LF
// in the next. Each piece is copied because a string_view does not own its bytes.
std::vector<std::string> Split(const std::vector<std::string>& chunks) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    auto add = [&](std::string_view line) { lines.emplace_back(line); };
    for (const auto& chunk : chunks) splitter.Feed(chunk, add);
    splitter.Finish(add);
    return lines;
}

TEST(LineSplitter, CutsAtLfCrAndCrLfAcrossChunks) {
    using Lines = std::vector<std::string>;
    // The "d" of the first row has no break after it and arrives only through Finish, while
    // "last\n" leaves nothing over and gives no extra empty line. In "\r\r\n" the first CR ends
    // one empty line and the second pairs with the LF to end another.
    const struct {
        Lines chunks;
        Lines lines;
    } cases[] = {
        {{"a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
        {{"one\n", "two\n"}, {"one", "two"}},
        {{"a\r", "\nb\n"}, {"a", "b"}},    // CR LF split across reads: one break
        {{"a\r", "b\n"}, {"a", "b"}},      // CR alone at a read's end
        {{"a\r", "", "\nb"}, {"a", "b"}},  // an empty read is no byte: the LF still pairs with the CR
        {{"\n\n"}, {"", ""}},
        {{"\r\r\n"}, {"", ""}},
        {{"par", "tial", " line"}, {"partial line"}},
        {{"last\n"}, {"last"}},
        {{""}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Split(c.chunks), c.lines);
}

// A long line made of characters of one code page, with the positions where its characters begin.
struct Characters {
    std::string bytes;
    // "a" followed by a two-byte character gives true, true, false, true.
    std::vector<bool> startsHere;  // one entry per byte, and one for the end
};

Characters Generate(const std::vector<std::string>& alphabet, std::size_t count) {
    Characters line;
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        // The fixed seed gives the same line on every run, and unsigned overflow simply wraps. The
        // index is taken from the high half because the low bits of such a generator repeat in
        // short cycles.
        seed = seed * 1103515245u + 12345u;
        const std::string& character = alphabet[(seed >> 16) % alphabet.size()];
        for (std::size_t b = 0; b < character.size(); ++b) line.startsHere.push_back(b == 0);
        line.bytes += character;
    }
    line.startsHere.push_back(true);
    return line;
}

CharacterLayout DoubleByteLayout() {
    // Lead bytes of a Shift-JIS-like code page; trail bytes overlap them.
    CharacterLayout layout;
    layout.kind = CharacterLayout::Kind::DoubleByte;
    for (unsigned b = 0x81; b <= 0x9F; ++b) layout.leadBytes[b] = true;
    for (unsigned b = 0xE0; b <= 0xFC; ++b) layout.leadBytes[b] = true;
    return layout;
}

TEST(LineSplitter, ALongLineComesInPiecesThatNeverSplitACharacter) {
    const auto layoutOf = [](CharacterLayout::Kind kind) {
        CharacterLayout layout;
        layout.kind = kind;
        return layout;
    };
    // Some characters contain bytes that could also begin one: 0x81 0x81 repeats a lead byte, and
    // 0x81 0x30 0x81 0x30 contains ASCII digits. A byte alone does not tell where a character
    // begins, so a cut has to follow the characters from a known start.
    const struct {
        const char* name;
        CharacterLayout layout;
        std::vector<std::string> alphabet;
    } cases[] = {
        {"single byte", layoutOf(CharacterLayout::Kind::SingleByte), {"a", "\xE9", "z"}},
        {"UTF-8", layoutOf(CharacterLayout::Kind::Utf8), {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
        {"double byte", DoubleByteLayout(), {"a", "\x82\xA0", "\x81\x81", "\x88\x9F", "\xE0\x40"}},
        {"GB18030",
         layoutOf(CharacterLayout::Kind::Gb18030),
         {"a", "\x81\x40", "\xB0\xA1", "\x81\x30\x81\x30", "\x95\x32\x82\x36"}},
    };
    constexpr std::size_t limit = 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Characters line = Generate(c.alphabet, 300);
        LineSplitter splitter(limit);
        std::vector<std::string> pieces;
        auto add = [&](std::string_view piece) { pieces.emplace_back(piece); };
        const std::string stream = line.bytes + "\nnext\n";
        // Reads of every size from 1 to 10 bytes, so that pieces meet reads anywhere.
        for (std::size_t at = 0, size = 1; at < stream.size(); at += size, size = size % 10 + 1) {
            splitter.Feed(std::string_view(stream).substr(at, size), add, c.layout);
        }
        splitter.Finish(add);
        // An assertion that stops the test, since back and pop_back need a piece to work on.
        ASSERT_GE(pieces.size(), 2u);
        EXPECT_EQ(pieces.back(), "next");
        pieces.pop_back();
        std::string joined;
        for (const auto& piece : pieces) {
            ASSERT_FALSE(piece.empty());
            ASSERT_LE(piece.size(), limit);
            joined += piece;
            // The joined length is the offset at which this piece ended; after the last piece it
            // selects the extra entry for the end of the line.
            EXPECT_TRUE(line.startsHere[joined.size()]) << "a piece ends inside a character at byte " << joined.size();
        }
        EXPECT_EQ(joined, line.bytes);
        EXPECT_GE(pieces.size(), line.bytes.size() / limit);
    }
}

TEST(LineSplitter, PiecesMeetTheLimitExactlyAndTheBufferShrinksBack) {
    using Lines = std::vector<std::string>;
    // With a limit of 4, "abcd\n" fills a piece exactly and the break adds no empty one. The same
    // holds for "abcdefgh\r\n", where CR LF follows a second full piece.
    const auto split = [](const std::string& stream) {
        LineSplitter splitter(4);
        Lines lines;
        auto add = [&](std::string_view line) { lines.emplace_back(line); };
        splitter.Feed(stream, add);
        splitter.Finish(add);
        return lines;
    };
    EXPECT_EQ(split("abcd\n"), (Lines{"abcd"}));
    EXPECT_EQ(split("abcde\n"), (Lines{"abcd", "e"}));
    EXPECT_EQ(split("abcdefgh\r\nx"), (Lines{"abcd", "efgh", "x"}));
    EXPECT_EQ(split("abcdefghi"), (Lines{"abcd", "efgh", "i"}));

    LineSplitter splitter;
    std::size_t pieces = 0, longest = 0;
    auto count = [&](std::string_view piece) {
        ++pieces;
        longest = std::max(longest, piece.size());
    };
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 48; ++i) splitter.Feed(chunk, count);  // a 3 MiB line
    // Checked while the line is still open: the bound does not depend on how much of the line has
    // been fed.
    EXPECT_LE(splitter.Capacity(), 2 * LineSplitter::pieceLimit + 1);
    splitter.Feed("\n", count);
    // 48 chunks of 64 KiB make three pieces, and the break after them adds no fourth.
    EXPECT_EQ(pieces, 3u);
    EXPECT_EQ(longest, LineSplitter::pieceLimit);
    EXPECT_LE(splitter.Capacity(), LineSplitter::keptCapacity);
}

}  // namespace
