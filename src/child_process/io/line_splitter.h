#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "process/platform/character_layout.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

using Platform::CharacterLayout;

// Cuts a byte stream into lines at LF, CR or CR LF. A line ended by CR is given at once; an LF
// that then follows, possibly in the next chunk, is dropped. Lines are cut on bytes and decoded
// whole afterwards, so no character is torn across reads.
//
// A line longer than the piece limit is given in pieces of at most that many bytes, each ending
// between two characters of the stream's code page, the last one where the line ends: a child
// that writes without a break (binary data, an endless progress line) costs a bounded buffer.
class LineSplitter {
public:
    static constexpr std::size_t pieceLimit = 1024 * 1024;
    // A buffer that grew past this for a long line is given back once the line is done.
    static constexpr std::size_t keptCapacity = 64 * 1024;

    explicit LineSplitter(std::size_t limit = pieceLimit) noexcept : limit_(std::max<std::size_t>(limit, 4)) {}

    // Calls `line(std::string_view)` for each line or piece that `chunk` completes.
    template <class OnLine>
    void Feed(std::string_view chunk, OnLine&& line, const CharacterLayout& layout = CharacterLayout{}) {
        std::size_t start = 0;
        if (dropLeadingLf_ && !chunk.empty()) {
            if (chunk.front() == '\n') start = 1;
            dropLeadingLf_ = false;
        }
        for (std::size_t i = NextBreak(chunk, start); i < chunk.size(); i = NextBreak(chunk, start)) {
            EndLine(chunk.substr(start, i - start), line, layout);
            if (chunk[i] == '\r') {
                if (i + 1 < chunk.size()) {
                    if (chunk[i + 1] == '\n') ++i;
                } else {
                    dropLeadingLf_ = true;
                }
            }
            start = i + 1;
        }
        Append(chunk.substr(start), line, layout);
    }

    // At the end of the stream: the last line when it had no break.
    template <class OnLine>
    void Finish(OnLine&& line) {
        if (!skipping_ && !partial_.empty()) line(std::string_view(partial_));
        Release();
        skipping_ = false;
        dropLeadingLf_ = false;
    }

    // Gives up the line in hand: its bytes up to the next break are dropped.
    void Abandon() noexcept {
        Release();
        skipping_ = true;
    }

    // What the splitter holds for the line in hand.
    std::size_t Capacity() const noexcept { return partial_.capacity(); }
    // The bytes of the line in hand that it holds.
    std::size_t Held() const noexcept { return partial_.size(); }

private:
    // The position of the first LF or CR at or after `from`; the chunk's size when there is none.
    // Eight bytes at a time: both breaks lie below 0x0E, and a word without a byte below 0x0E
    // (the test is exact in that direction) holds neither.
    static std::size_t NextBreak(std::string_view chunk, std::size_t from) noexcept {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        const char* const data = chunk.data();
        const std::size_t size = chunk.size();
        std::size_t i = from;
        while (i < size) {
            for (; i + 8 <= size; i += 8) {
                std::uint64_t word;
                std::memcpy(&word, data + i, 8);
                if (((word - ones * 0x0E) & ~word & highs) != 0) break;
            }
            // The word that may hold one (a tab or another control byte may have matched), or the tail.
            for (const std::size_t stop = std::min(size, i + 8); i < stop; ++i) {
                if (data[i] == '\n' || data[i] == '\r') return i;
            }
        }
        return size;
    }

    template <class OnLine>
    void EndLine(std::string_view segment, OnLine& line, const CharacterLayout& layout) {
        if (skipping_) {
            // The rest of a line whose beginning was lost: dropped with its break.
            skipping_ = false;
            return;
        }
        if (partial_.empty() && segment.size() <= limit_) {
            line(segment);
            return;
        }
        Append(segment, line, layout);
        if (skipping_) {
            skipping_ = false;
            return;
        }
        line(std::string_view(partial_));
        Release();
    }

    // Keeps `bytes` for the line in hand, giving a piece each time the limit is passed. The line
    // in hand never holds more than the limit between two calls.
    template <class OnLine>
    void Append(std::string_view bytes, OnLine& line, const CharacterLayout& layout) {
        while (!bytes.empty() && !skipping_) {
            // One byte past the limit shows whether the limit falls inside a character.
            const std::size_t take = std::min(bytes.size(), limit_ + 1 - partial_.size());
            try {
                partial_.append(bytes.data(), take);
            } catch (...) {
                Abandon();  // no memory for the line: it is dropped, the stream goes on
                return;
            }
            bytes.remove_prefix(take);
            if (partial_.size() > limit_) {
                const std::size_t cut = layout.Cut(partial_, limit_);
                line(std::string_view(partial_).substr(0, cut));
                partial_.erase(0, cut);
            }
        }
    }

    void Release() noexcept {
        if (partial_.capacity() > keptCapacity) {
            std::string().swap(partial_);
        } else {
            partial_.clear();
        }
    }

    std::size_t limit_;
    std::string partial_;
    bool dropLeadingLf_ = false;
    bool skipping_ = false;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
