#pragma once

#include <string>
#include <string_view>

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

// Cuts a byte stream into lines at LF, CR or CR LF. A line ended by CR is given at once; an LF
// that then follows, possibly in the next chunk, is dropped. Lines are cut on bytes and decoded
// whole afterwards, so no character is torn across reads.
class LineSplitter {
public:
    // Calls `line(std::string_view)` for each line that `chunk` completes.
    template <class OnLine>
    void Feed(std::string_view chunk, OnLine&& line) {
        std::size_t start = 0;
        if (dropLeadingLf_ && !chunk.empty()) {
            if (chunk.front() == '\n') start = 1;
            dropLeadingLf_ = false;
        }
        for (std::size_t i = start; i < chunk.size(); ++i) {
            const char c = chunk[i];
            if (c != '\n' && c != '\r') continue;
            if (partial_.empty()) {
                line(chunk.substr(start, i - start));
            } else {
                partial_.append(chunk.substr(start, i - start));
                line(std::string_view(partial_));
                partial_.clear();
            }
            if (c == '\r') {
                if (i + 1 < chunk.size()) {
                    if (chunk[i + 1] == '\n') ++i;
                } else {
                    dropLeadingLf_ = true;
                }
            }
            start = i + 1;
        }
        partial_.append(chunk.substr(start));
    }

    // At the end of the stream: the last line when it had no break.
    template <class OnLine>
    void Finish(OnLine&& line) {
        if (!partial_.empty()) line(std::string_view(partial_));
        partial_.clear();
        dropLeadingLf_ = false;
    }

private:
    std::string partial_;
    bool dropLeadingLf_ = false;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
