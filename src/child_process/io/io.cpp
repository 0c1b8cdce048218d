#include "child_process/io/io.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "child_process/io/line_splitter.h"
#include "child_process/io/thread_mark.h"
#include "child_process/platform/child_launcher.h"
#include "library_threads.h"
#include "result/text_code_page.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

namespace {

constexpr std::chrono::milliseconds drainLimit{1000};
constexpr std::size_t readSize = 64 * 1024;

// The mark of a reader or exit watcher of a child that runs on this thread; null on any other.
const Io::OwnThread* CurrentOwner() noexcept { return static_cast<const Io::OwnThread*>(CurrentThreadMark()); }

bool IsAscii(std::string_view bytes) noexcept {
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t seen = 0;
    for (; left >= 8; at += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        seen |= word;
    }
    for (; left > 0; ++at, --left) seen |= static_cast<unsigned char>(*at);
    return (seen & 0x8080808080808080ULL) == 0;
}

// A reusable buffer that is given back once it grew for a long line.
template <class Text>
void Shrink(Text& buffer) noexcept {
    if (buffer.capacity() > LineSplitter::keptCapacity) Text().swap(buffer);
}

}  // namespace

// Hands each line of one stream to the listeners. A line of ASCII in a code page that keeps
// ASCII as it is is its own text and its own host text (both text code pages of the boundary,
// the ANSI code page and UTF-8, keep ASCII too); any other line goes to the stream's conversion
// once, for all listeners, into the text code page that the host has chosen, read once for the
// line.
class Io::Delivery {
public:
    Delivery(Io& io, Platform::OutputStream& stream, bool error, std::int32_t id) noexcept
        : io_(io), stream_(stream), error_(error), id_(id) {}

    void operator()(std::string_view line) noexcept {
        try {
            io_.listeners_.Refresh(listeners_, seen_);
            bool wantText = false, wantHost = false;
            for (const OutputListeners::Entry& listener : listeners_) {
                if (!listener.forwarder) {
                    wantText = true;
                } else if (!listener.Detached()) {
                    wantHost = true;
                }
            }
            if (!wantText && !wantHost) return;  // nobody listens: nothing is converted
            if (stream_.Layout().keepsAscii && IsAscii(line)) {
                // Widened byte for byte into the buffer of the lines before (an assignment from a
                // range of another type would make a string of its own).
                if (wantText) {
                    text_.resize(line.size());
                    std::copy(line.begin(), line.end(), text_.begin());
                }
                if (wantHost) hostText_.assign(line);
            } else {
                stream_.Decode(line, text_, wantHost ? &hostText_ : nullptr, Result::TextCodePage());
            }
            OutputItem item(std::move(text_), error_);
            for (const OutputListeners::Entry& listener : listeners_) {
                try {
                    if (!listener.forwarder) {
                        listener.call(item);
                    } else {
                        ForwardOutput(*listener.forwarder, id_, hostText_.c_str(), error_);
                    }
                } catch (...) {
                    // A listener's failure is its own; the stream goes on for the others.
                }
            }
            text_ = std::move(item).TakeValue();
            Shrink(text_);
            Shrink(hostText_);
        } catch (...) {
            // No memory for this line's text: it is lost, the stream goes on.
        }
    }

private:
    Io& io_;
    Platform::OutputStream& stream_;
    const bool error_;
    const std::int32_t id_;  // the child's, for the host's functions with a context
    std::vector<OutputListeners::Entry> listeners_;
    std::uint64_t seen_ = std::numeric_limits<std::uint64_t>::max();
    std::u16string text_;
    std::string hostText_;
};

void Io::listen(Platform::StartedProcess& process, std::shared_ptr<const void> keepAlive) {
    process_ = &process;
    try {
        LibraryThreadsSeam::Current().Start([this, keepAlive, &process] { Pump(process.StandardOutput(), false); });
    } catch (...) {
        Publish(standardOutput_, Progress::waiting, 0, true);
        Publish(standardError_, Progress::waiting, 0, true);
        throw;
    }
    try {
        LibraryThreadsSeam::Current().Start([this, keepAlive, &process] { Pump(process.StandardError(), true); });
    } catch (...) {
        Publish(standardError_, Progress::waiting, 0, true);
        throw;
    }
}

void Io::waitForEndOfStream() {
    if (process_ == nullptr) return;  // never listened: no reader to wait for
    MarkEndOfChild(standardOutput_, process_->StandardOutput());
    MarkEndOfChild(standardError_, process_->StandardError());
    WaitFor(standardOutput_);
    WaitFor(standardError_);
}

void Io::MarkEndOfChild(Progress& progress, Platform::OutputStream& stream) noexcept {
    // What the child wrote is what its reader has read and what the pipe holds now; what comes
    // later is a holder's. The pipe is asked under the lock, which keeps the reader from starting
    // a read meanwhile; while a read is under way it is not asked at all (it would wait for the
    // read), and the reader marks the end once the read is over.
    CxxRuntime::Locked lock(progressGuard_);
    if (progress.done) return;
    if (progress.inRead) {
        progress.endPending = true;
        return;
    }
    progress.endOfChild = progress.read + stream.Unread();
}

void Io::WaitFor(Progress& progress) {
    CxxRuntime::Locked lock(progressGuard_);
    auto left = std::chrono::steady_clock::duration(drainLimit);
    while (!progress.done) {
        if (progress.deliveringFrom < progress.endOfChild) {
            // Lines the child wrote before its end: the announcement comes after them.
            progressChanged_.Wait(progressGuard_);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        progressChanged_.WaitFor(progressGuard_, left);
        left -= std::chrono::steady_clock::now() - start;
        if (left <= std::chrono::steady_clock::duration::zero() && !progress.done &&
            progress.deliveringFrom >= progress.endOfChild) {
            return;
        }
    }
}

void Io::Publish(Progress& progress, std::uint64_t deliveringFrom, std::uint64_t read, bool done) noexcept {
    CxxRuntime::Locked lock(progressGuard_);
    progress.deliveringFrom = deliveringFrom;
    progress.read = read;
    progress.done = done;
    progressChanged_.WakeAll();
}

void Io::BeginRead(Progress& progress, std::uint64_t read) noexcept {
    CxxRuntime::Locked lock(progressGuard_);
    progress.deliveringFrom = Progress::waiting;
    progress.read = read;
    progress.inRead = true;
    progressChanged_.WakeAll();
}

void Io::EndRead(Progress& progress, std::uint64_t from, std::uint64_t to, Platform::OutputStream& stream) noexcept {
    CxxRuntime::Locked lock(progressGuard_);
    progress.inRead = false;
    progress.deliveringFrom = from;
    progress.read = to;
    if (progress.endPending) {
        // The child ended while this read was under way: whether the bytes came before its end or
        // after cannot be told, so they count as the child's, with what the pipe holds now.
        progress.endPending = false;
        progress.endOfChild = to + (to > from ? stream.Unread() : 0);
    }
    progressChanged_.WakeAll();
}

void Io::onOutput(OnOutputCallbackDelegate listener) { listeners_.Add(std::move(listener)); }

void Io::ForgetListeners() noexcept {
    const auto forgotten = listeners_.Close();  // destroyed here, outside the list's lock
    listeners_.Forget();
}

void Io::sendInput(const std::optional<std::u16string>& input) {
    if (process_ == nullptr) throw Failure(u"The child process was never started", ErrorCode::InvalidState);
    // One write per line under the child's input lock, so that concurrent lines never interleave.
    CxxRuntime::Locked lock(inputGuard_);
    process_->WriteLine(input.value_or(std::u16string()));
}

// The mark lives as long as this object, on the thread's stack. A thread that cannot hold one
// counts as a host's.
Io::OwnThread::OwnThread(Io& io, bool reader, bool error) noexcept : io(&io), reader(reader), error(error) {
    SetCurrentThreadMark(this);
}

Io::OwnThread::~OwnThread() { SetCurrentThreadMark(nullptr); }

bool Io::RunsOnOwnThread() const noexcept {
    const OwnThread* owner = CurrentOwner();
    return owner != nullptr && owner->io == this;
}

Io::OutsideDelivery::OutsideDelivery() noexcept {
    const OwnThread* owner = CurrentOwner();
    if (owner == nullptr || !owner->reader) return;
    // Only the reader itself writes where it is; the exit watcher reads it under the lock.
    Progress& progress = owner->io->ProgressOf(owner->error);
    CxxRuntime::Locked lock(owner->io->progressGuard_);
    saved_ = progress.deliveringFrom;
    progress.deliveringFrom = Progress::waiting;
    owner->io->progressChanged_.WakeAll();
}

Io::OutsideDelivery::~OutsideDelivery() {
    const OwnThread* owner = CurrentOwner();
    if (owner == nullptr || !owner->reader) return;
    CxxRuntime::Locked lock(owner->io->progressGuard_);
    owner->io->ProgressOf(owner->error).deliveringFrom = saved_;
}

void Io::Pump(Platform::OutputStream& stream, bool error) {
    Progress& progress = ProgressOf(error);
    const OwnThread own(*this, true, error);
    std::uint64_t read = 0;
    try {
        // Without memory for the buffer the reader still drains the pipe, in small reads.
        std::unique_ptr<char[]> heapBuffer(new (std::nothrow) char[readSize]);
        char smallBuffer[4096];
        char* buffer = heapBuffer ? heapBuffer.get() : smallBuffer;
        const std::size_t capacity = heapBuffer ? readSize : sizeof smallBuffer;
        LineSplitter splitter;
        Delivery deliver(*this, stream, error, process_->Id());
        for (;;) {
            BeginRead(progress, read);
            const std::size_t size = stream.Read(buffer, capacity);
            EndRead(progress, read, read + size, stream);
            if (size == 0) break;
            read += size;
            try {
                splitter.Feed(std::string_view(buffer, size), deliver, stream.Layout());
            } catch (...) {
                splitter.Abandon();  // the line in hand is lost; reading goes on
            }
        }
        // The last line, when it had no break, is delivered like the others, from where it began.
        Publish(progress, read - splitter.Held(), read, false);
        splitter.Finish(deliver);
    } catch (...) {
        // Nothing above is meant to fail; whatever does, the watcher is released below.
    }
    Publish(progress, Progress::waiting, read, true);
    bool bothEnded = false;
    {
        CxxRuntime::Locked lock(progressGuard_);
        bothEnded = standardOutput_.done && standardError_.done;
    }
    // No line can come any more: what the listeners hold is given back now, not at the record's end.
    if (bothEnded) ForgetListeners();
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
