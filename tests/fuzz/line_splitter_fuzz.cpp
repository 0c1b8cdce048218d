// The line splitter of a child's streams: any bytes in any chunking give the same lines as in one
// piece, no line holds a break, and the lines joined with the breaks that followed them in the
// input (LF, CR or CR LF; none after an unterminated last line) give the input back.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "child_process/io/line_splitter.h"
#include "fuzz_support.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Fuzz::Require;
using Bridge::Process::ChildProcess::io::LineSplitter;
using Lines = std::vector<std::string>;

template <class Chunks>
Lines Split(const Chunks& chunks) {
    LineSplitter splitter;
    Lines lines;
    auto add = [&](std::string_view line) { lines.emplace_back(line); };
    for (std::string_view chunk : chunks) splitter.Feed(chunk, add);
    splitter.Finish(add);
    return lines;
}

// Walks the input: each line must stand there, followed by its break.
void RequireLinesJoinToTheInput(const Lines& lines, std::string_view input) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        Require(line.find_first_of("\r\n") == std::string::npos, "no line holds a break");
        Require(input.substr(at, line.size()) == line, "each line stands in the input where the last one ended");
        at += line.size();
        if (at == input.size()) {
            Require(i + 1 == lines.size(), "an unterminated line is the last");
            break;
        }
        Require(input[at] == '\r' || input[at] == '\n', "a line ends at a break");
        at += (input.compare(at, 2, "\r\n") == 0) ? 2 : 1;
    }
    Require(at == input.size(), "the lines and their breaks are the whole input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    // A chunking first (the sizes of reads, empty ones too), then the stream's bytes.
    std::vector<std::size_t> sizes;
    const std::size_t cuts = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < cuts; ++i) sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, 64));
    const std::string input = provider.ConsumeRemainingBytesAsString();

    const Lines whole = Split(std::vector<std::string_view>{input});
    RequireLinesJoinToTheInput(whole, input);

    std::vector<std::string_view> chunks;
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        const std::size_t length = sizes.empty() ? 1 : sizes[i % sizes.size()];
        chunks.push_back(std::string_view(input).substr(at, length));
        at += length;
        if (i > input.size() + sizes.size()) sizes.assign(1, 1);  // only empty reads: go on byte by byte
    }
    Require(Split(chunks) == whole, "any chunking gives the lines of one piece");

    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(std::string_view(input).substr(i, 1));
    Require(Split(bytes) == whole, "byte by byte gives the lines of one piece");
    return 0;
}
