#include "child_process/io/io.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "ascii_text.h"
#include "child_process/io/line_splitter.h"
#include "child_process/io/thread_mark.h"
#include "child_process/platform/child_launcher.h"
#include "error_code.h"
#include "library_threads.h"
#include "process/clock.h"
#include "result/text_code_page.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

namespace {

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

using Platform::InputWrite;

// `text` and "child process ID".
std::u16string Named(std::u16string text, std::int32_t id) {
    text += u"child process ";
    AppendDecimal(text, id);
    return text;
}

// "W of the line's N bytes (with its line break)".
void AppendBytes(std::u16string& message, std::size_t written, std::size_t size) {
    AppendDecimal(message, written);
    message += u" of the line's ";
    AppendDecimal(message, size);
    message += u" bytes (with its line break)";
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
        : io_(io), stream_(stream), progress_(io.ProgressOf(error)), error_(error), id_(id) {}

    // The bytes of the stream from `start` on are in `chunk`; the line that the splitter holds
    // from before began at `held`.
    void Locate(std::string_view chunk, std::uint64_t start, std::uint64_t held) noexcept {
        chunk_ = chunk;
        chunkStart_ = start;
        heldStart_ = held;
    }

    void operator()(std::string_view line) noexcept {
        // Where the line begins in the stream: in the chunk, or before it (a line the splitter held).
        const auto at = reinterpret_cast<std::uintptr_t>(line.data());
        const auto chunk = reinterpret_cast<std::uintptr_t>(chunk_.data());
        io_.Delivering(progress_, at >= chunk && at < chunk + chunk_.size() ? chunkStart_ + (at - chunk) : heldStart_,
                       pastEnd_);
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
    Progress& progress_;
    const bool error_;
    const std::int32_t id_;  // the child's, for the host's functions with a context
    std::string_view chunk_;
    std::uint64_t chunkStart_ = 0;
    std::uint64_t heldStart_ = 0;
    bool pastEnd_ = false;  // a line beyond the child's end was delivered
    std::vector<OutputListeners::Entry> listeners_;
    std::uint64_t seen_ = std::numeric_limits<std::uint64_t>::max();
    std::u16string text_;
    std::string hostText_;
};

void Io::listen(Platform::StartedProcess& process, std::shared_ptr<const void> keepAlive) {
    process_ = &process;
    drainBound_ = std::chrono::milliseconds(ClockSeam::Current().OutputDrainMilliseconds());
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
    WaitFor(standardOutput_, drainBound_);
    WaitFor(standardError_, drainBound_);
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

void Io::WaitFor(Progress& progress, std::chrono::milliseconds bound) {
    CxxRuntime::Locked lock(progressGuard_);
    auto left = std::chrono::steady_clock::duration(bound);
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

void Io::Delivering(Progress& progress, std::uint64_t from, bool& pastEnd) noexcept {
    // Both positions are sequentially consistent: either this reader sees the end that the
    // watcher marks, or the watcher sees this line's position when it looks, so it never sleeps
    // without limit on a line that is past the end.
    progress.deliveringFrom.store(from);
    if (pastEnd || from < progress.endOfChild.load()) return;
    pastEnd = true;
    CxxRuntime::Locked lock(progressGuard_);
    progressChanged_.WakeAll();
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
    const int bound = std::max(0, ClockSeam::Current().InputMilliseconds());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
    const std::int32_t id = process_->Id();
    {
        // One line at a time, so that lines never interleave; the wait for the turn counts
        // against the bound.
        CxxRuntime::Locked lock(inputGuard_);
        while (writing_ && !inputCancelled_) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) {
                std::u16string message = Named(u"The ", id);
                message += u" did not take an earlier line within ";
                AppendDecimal(message, bound);
                message += u" ms: this line was not written";
                throw Failure(std::move(message), ErrorCode::Timeout);
            }
            inputTurn_.WaitFor(inputGuard_, left);
        }
        if (inputCancelled_)
            throw Failure(Named(u"The ", id) + u" was deleted: the line was not written", ErrorCode::OperationAborted);
        if (cutLine_) {
            std::u16string message = Named(u"The standard input of the ", id);
            message += u" holds a line cut off after ";
            AppendBytes(message, cutLine_->first, cutLine_->second);
            message += u": no later line is written to it";
            throw Failure(std::move(message), ErrorCode::InvalidState);
        }
        writing_ = true;
    }
    const InputWrite outcome = [&] {
        try {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            return process_->WriteLine(input.value_or(std::u16string()),
                                       static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 0)));
        } catch (...) {
            PassInputTurn(std::nullopt);
            throw;
        }
    }();
    // A line that went in only in part stays so in the child's input: a later line would join it.
    PassInputTurn(outcome.written > 0 && outcome.written < outcome.size
                      ? std::optional(std::pair(outcome.written, outcome.size))
                      : std::nullopt);
    if (outcome.stop == InputWrite::Stop::Taken) return;
    std::u16string message = Named(u"The ", id);
    switch (outcome.stop) {
        case InputWrite::Stop::TimedOut:
            message += u" did not take the line within ";
            AppendDecimal(message, bound);
            message += u" ms: ";
            break;
        case InputWrite::Stop::Ended: message += u" ended before it took the line: "; break;
        default: message += u" was deleted before it took the line: "; break;
    }
    AppendBytes(message, outcome.written, outcome.size);
    message += u" went in";
    throw Failure(std::move(message),
                  outcome.stop == InputWrite::Stop::TimedOut ? ErrorCode::Timeout : ErrorCode::OperationAborted);
}

void Io::PassInputTurn(std::optional<std::pair<std::size_t, std::size_t>> cut) noexcept {
    {
        CxxRuntime::Locked lock(inputGuard_);
        writing_ = false;
        if (cut) cutLine_ = cut;
    }
    inputTurn_.WakeAll();
}

void Io::CancelInput() noexcept {
    {
        CxxRuntime::Locked lock(inputGuard_);
        inputCancelled_ = true;
    }
    inputTurn_.WakeAll();
    if (process_ != nullptr) process_->CancelInput();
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
            const std::string_view chunk(buffer, size);
            deliver.Locate(chunk, read, read - splitter.Held());
            read += size;
            try {
                splitter.Feed(chunk, deliver, stream.Layout());
            } catch (...) {
                splitter.Abandon();  // the line in hand is lost; reading goes on
            }
        }
        // The last line, when it had no break, is delivered like the others, from where it began.
        Publish(progress, read - splitter.Held(), read, false);
        deliver.Locate({}, read, read - splitter.Held());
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
