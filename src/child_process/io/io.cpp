#include "child_process/io/io.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "child_process/child_process.h"
#include "child_process/host_text.h"
#include "child_process/io/line_splitter.h"
#include "library_threads.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

namespace {

constexpr std::chrono::milliseconds drainLimit{1000};
constexpr std::size_t readSize = 64 * 1024;

// The reader running on this thread, if any, for OutsideDelivery.
thread_local Io* currentIo = nullptr;
thread_local bool currentIsError = false;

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

// Hands each line of one stream to the listeners. A host's function gets the line's own bytes
// when they need no conversion (ASCII, in a code page that keeps ASCII as it is; the host's ANSI
// code page always does); otherwise the line is decoded once and converted once for all listeners.
class Io::Delivery {
public:
    Delivery(Io& io, Platform::OutputStream& stream, bool error) noexcept : io_(io), stream_(stream), error_(error) {}

    void operator()(std::string_view line) noexcept {
        try {
            Refresh();
            if (listeners_.empty()) return;  // nobody listens: nothing is decoded
            const bool ascii = stream_.Layout().keepsAscii && IsAscii(line);
            std::optional<OutputItem> item;
            bool haveHostText = false;
            const auto text = [&]() -> const OutputItem& {
                if (!item) {
                    // ASCII widens byte for byte, into the buffer of the lines before (an
                    // assignment from a range of another type would make a string of its own).
                    if (ascii) {
                        text_.resize(line.size());
                        std::copy(line.begin(), line.end(), text_.begin());
                    } else {
                        text_ = stream_.Decode(line);
                    }
                    item.emplace(std::move(text_), error_);
                }
                return *item;
            };
            for (const Listener& listener : listeners_) {
                try {
                    if (!listener.host) {
                        listener.text(text());
                        continue;
                    }
                    if (listener.host->detached.load(std::memory_order_acquire)) continue;
                    if (!haveHostText) {
                        if (ascii) {
                            hostText_.assign(line);
                        } else {
                            hostText_ = HostTextSeam::Current().FromText(text().GetValue());
                        }
                        haveHostText = true;
                    }
                    listener.host->function(hostText_.c_str(), error_ ? 1 : 0);
                } catch (...) {
                    // A listener's failure is its own; the stream goes on for the others.
                }
            }
            if (item) text_ = std::move(*item).TakeValue();
            Shrink(text_);
            Shrink(hostText_);
        } catch (...) {
            // No memory for this line's text: it is lost, the stream goes on.
        }
    }

private:
    void Refresh() {
        if (io_.listenersVersion_.load(std::memory_order_acquire) == seen_) return;
        std::lock_guard lock(io_.listenersGuard_);
        listeners_ = io_.listeners_;
        seen_ = io_.listenersVersion_.load(std::memory_order_relaxed);
    }

    Io& io_;
    Platform::OutputStream& stream_;
    const bool error_;
    std::vector<Listener> listeners_;
    std::uint64_t seen_ = std::numeric_limits<std::uint64_t>::max();
    std::u16string text_;
    std::string hostText_;
};

void Io::listen() {
    auto record = childProcess_.shared_from_this();
    // Each reader keeps the record alive while it runs.
    try {
        LibraryThreadsSeam::Current().Start([record] { record->GetIo().listenForStandardOutput(); });
    } catch (...) {
        Publish(standardOutput_, Progress::waiting, 0, true);
        Publish(standardError_, Progress::waiting, 0, true);
        throw;
    }
    try {
        LibraryThreadsSeam::Current().Start([record] { record->GetIo().listenForStandardErrorOutput(); });
    } catch (...) {
        Publish(standardError_, Progress::waiting, 0, true);
        throw;
    }
}

void Io::waitForEndOfStream() {
    auto& native = childProcess_.GetNative();
    MarkEndOfChild(standardOutput_, native.StandardOutput());
    MarkEndOfChild(standardError_, native.StandardError());
    WaitFor(standardOutput_);
    WaitFor(standardError_);
}

void Io::MarkEndOfChild(Progress& progress, Platform::OutputStream& stream) noexcept {
    // What the child wrote is what its reader has read and what the pipe holds now; what comes
    // later is a holder's. The pipe is asked under the lock, which keeps the reader from starting
    // a read meanwhile; while a read is under way it is not asked at all (it would wait for the
    // read), and the reader marks the end once the read is over.
    std::lock_guard lock(progressGuard_);
    if (progress.done) return;
    if (progress.inRead) {
        progress.endPending = true;
        return;
    }
    progress.endOfChild = progress.read + stream.Unread();
}

void Io::WaitFor(Progress& progress) {
    std::unique_lock lock(progressGuard_);
    auto left = std::chrono::steady_clock::duration(drainLimit);
    while (!progress.done) {
        if (progress.deliveringFrom < progress.endOfChild) {
            // Lines the child wrote before its end: the announcement comes after them.
            progressChanged_.wait(lock);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        progressChanged_.wait_for(lock, left);
        left -= std::chrono::steady_clock::now() - start;
        if (left <= std::chrono::steady_clock::duration::zero() && !progress.done &&
            progress.deliveringFrom >= progress.endOfChild) {
            return;
        }
    }
}

void Io::Publish(Progress& progress, std::uint64_t deliveringFrom, std::uint64_t read, bool done) noexcept {
    std::lock_guard lock(progressGuard_);
    progress.deliveringFrom = deliveringFrom;
    progress.read = read;
    progress.done = done;
    progressChanged_.notify_all();
}

void Io::BeginRead(Progress& progress, std::uint64_t read) noexcept {
    std::lock_guard lock(progressGuard_);
    progress.deliveringFrom = Progress::waiting;
    progress.read = read;
    progress.inRead = true;
    progressChanged_.notify_all();
}

void Io::EndRead(Progress& progress, std::uint64_t from, std::uint64_t to, Platform::OutputStream& stream) noexcept {
    std::lock_guard lock(progressGuard_);
    progress.inRead = false;
    progress.deliveringFrom = from;
    progress.read = to;
    if (progress.endPending) {
        // The child ended while this read was under way: whether the bytes came before its end or
        // after cannot be told, so they count as the child's, with what the pipe holds now.
        progress.endPending = false;
        progress.endOfChild = to + (to > from ? stream.Unread() : 0);
    }
    progressChanged_.notify_all();
}

void Io::onOutput(OnOutputCallbackDelegate listener) {
    std::lock_guard lock(listenersGuard_);
    if (streamsEnded_) return;  // no line will come any more
    listeners_.push_back(Listener{std::move(listener), nullptr});
    listenersVersion_.fetch_add(1, std::memory_order_release);
}

void Io::onOutput(std::shared_ptr<OutputForwarder> forwarder) {
    std::lock_guard lock(listenersGuard_);
    if (streamsEnded_) return;
    listeners_.push_back(Listener{nullptr, std::move(forwarder)});
    listenersVersion_.fetch_add(1, std::memory_order_release);
}

std::optional<std::uint64_t> Io::EarliestForwarder(HostOutputFunction function) {
    std::lock_guard lock(listenersGuard_);
    for (const Listener& listener : listeners_) {
        if (listener.host && listener.host->function == function && !listener.host->detached.load()) {
            return listener.host->sequence;
        }
    }
    return std::nullopt;
}

void Io::DetachForwarder(std::uint64_t sequence) noexcept {
    std::lock_guard lock(listenersGuard_);
    const auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& listener) {
        return listener.host && listener.host->sequence == sequence;
    });
    if (found == listeners_.end()) return;
    // The flag takes effect at once, also for a reader still walking its older copy of the list.
    found->host->detached.store(true, std::memory_order_release);
    listeners_.erase(found);
    listenersVersion_.fetch_add(1, std::memory_order_release);
}

std::size_t Io::ListenerCount() {
    std::lock_guard lock(listenersGuard_);
    return listeners_.size();
}

void Io::ForgetListeners() noexcept {
    std::vector<Listener> forgotten;  // destroyed outside the lock: they may hold anything
    std::lock_guard lock(listenersGuard_);
    streamsEnded_ = true;
    forgotten.swap(listeners_);
    listenersVersion_.fetch_add(1, std::memory_order_release);
}

void Io::sendInput(const std::optional<std::u16string>& input) {
    // One write per line under the child's input lock, so that concurrent lines never interleave.
    std::lock_guard lock(inputGuard_);
    childProcess_.GetNative().WriteLine(input.value_or(std::u16string()));
}

void Io::listenForStandardOutput() { Pump(false); }

void Io::listenForStandardErrorOutput() { Pump(true); }

Io::OutsideDelivery::OutsideDelivery() noexcept {
    Io* io = currentIo;
    if (io == nullptr) return;
    // Only the reader itself writes where it is; the exit watcher reads it under the lock.
    Progress& progress = currentIsError ? io->standardError_ : io->standardOutput_;
    std::lock_guard lock(io->progressGuard_);
    saved_ = progress.deliveringFrom;
    progress.deliveringFrom = Progress::waiting;
    io->progressChanged_.notify_all();
}

Io::OutsideDelivery::~OutsideDelivery() {
    Io* io = currentIo;
    if (io == nullptr) return;
    std::lock_guard lock(io->progressGuard_);
    (currentIsError ? io->standardError_ : io->standardOutput_).deliveringFrom = saved_;
}

void Io::Pump(bool error) {
    Progress& progress = error ? standardError_ : standardOutput_;
    const ChildProcess::OwnThread own(childProcess_);
    currentIo = this;
    currentIsError = error;
    std::uint64_t read = 0;
    try {
        auto& native = childProcess_.GetNative();
        Platform::OutputStream& stream = error ? native.StandardError() : native.StandardOutput();
        // Without memory for the buffer the reader still drains the pipe, in small reads.
        std::unique_ptr<char[]> heapBuffer(new (std::nothrow) char[readSize]);
        char smallBuffer[4096];
        char* buffer = heapBuffer ? heapBuffer.get() : smallBuffer;
        const std::size_t capacity = heapBuffer ? readSize : sizeof smallBuffer;
        LineSplitter splitter;
        Delivery deliver(*this, stream, error);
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
        // Nothing here can fail but the start of the reader itself; the watcher is released below.
    }
    currentIo = nullptr;
    Publish(progress, Progress::waiting, read, true);
    bool bothEnded = false;
    {
        std::lock_guard lock(progressGuard_);
        bothEnded = standardOutput_.done && standardError_.done;
    }
    // No line can come any more: what the listeners hold is given back now, not at the record's end.
    if (bothEnded) ForgetListeners();
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
