#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process/listener_list.h"
#include "child_process/output_item.h"
#include "cxx_runtime/lock.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform {
class OutputStream;
class StartedProcess;
}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

using OnOutputCallbackDelegate = std::function<void(const OutputItem&)>;
using OutputListeners = ListenerList<OnOutputCallbackDelegate, OutputTarget>;

// The stream pump of one child: a reader thread per output stream, delivering every line to the
// output listeners in registration order, and the writer of its standard input.
class Io {
public:
    Io() = default;
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;

    // Starts the readers of `process`'s two output streams (the lower-case name is the design's);
    // called once, when the child has started, before anything waits for them. Each reader holds `keepAlive` (the owner of this
    // pump and of `process`) until it ends.
    void listen(Platform::StartedProcess& process, std::shared_ptr<const void> keepAlive);
    // Called by the exit watcher once the child has ended: waits for the standard-output reader,
    // then the standard-error reader. A reader that delivers a line of what the child wrote before
    // it ended (what it had read by then and what the pipe held) is waited for as long as that
    // takes; besides that each wait lasts at most the drain bound (1000 ms, the clock seam's when
    // the readers started) in which the reader waits on a stream that is still open (a process
    // that inherited it holds it) or delivers the lines that came after.
    void waitForEndOfStream();
    // From the next line on, `listener` is called for every line of both streams.
    void onOutput(OnOutputCallbackDelegate listener);
    // A host's function, called with each line's text in the host's code page until it is
    // detached. A registration appends; it never copies the list.
    void onOutput(HostOutputFunction function) { listeners_.Attach(OutputTarget{function}); }
    // A host's function with its context, called with the child's id and each line; null once
    // both streams have ended, when it could never be called.
    std::shared_ptr<OutputForwarder> AttachForwarder(const OutputTarget& target) { return listeners_.Attach(target); }
    // The earliest attached forwarder of `function` that is not detached; none once both
    // streams have ended, when no forwarder can be called any more.
    std::optional<std::uint64_t> EarliestForwarder(HostOutputFunction function) const {
        return listeners_.Earliest(OutputTarget{function});
    }
    // Detaches the forwarder with this sequence and drops it from the listeners.
    void DetachForwarder(std::uint64_t sequence) noexcept { listeners_.Detach(sequence); }
    // Detaches every forwarder of a function with a context; gives them, to wait for their calls.
    std::vector<std::shared_ptr<OutputForwarder>> DetachForwardersWithContext() noexcept {
        return listeners_.DetachWithContext();
    }
    // The listeners held now (forwarders that were detached are not kept).
    std::size_t ListenerCount() const { return listeners_.Count(); }
    // Writes `input` (absent: nothing) and CR LF to the child's standard input in one write. The
    // call returns within the input bound (5000 ms, the clock seam's), counted from its start: a
    // line that the child has not taken by then, or whose write the child's end or CancelInput
    // stops, fails saying how much of it went in. A sender waits only for another sender of this
    // child. Once a line went in only in part, no later line is written: it would join that one.
    void sendInput(const std::optional<std::u16string>& input);
    // Frees every sender of this child at once and refuses later ones: the child was deleted.
    void CancelInput() noexcept;

    // Marks the calling thread as one of this child's own for as long as it lives: the exit
    // watcher takes one, and each reader has one.
    class OwnThread {
    public:
        explicit OwnThread(Io& io) noexcept : OwnThread(io, false, false) {}
        ~OwnThread();
        OwnThread(const OwnThread&) = delete;
        OwnThread& operator=(const OwnThread&) = delete;

        // Which child this thread is one of, and whether it is a stream reader (and of which stream).
        Io* const io;
        const bool reader;
        const bool error;

    private:
        friend class Io;
        OwnThread(Io& io, bool reader, bool error) noexcept;
    };
    // True on this child's stream readers and exit watcher: a wait for its announcement there
    // would wait for the thread's own progress.
    bool RunsOnOwnThread() const noexcept;

    // While alive on a stream reader, that reader counts as waiting rather than delivering, so a
    // listener that blocks in the library (deleting another child, say) cannot hold back its own
    // child's announcement for ever.
    class OutsideDelivery {
    public:
        OutsideDelivery() noexcept;
        ~OutsideDelivery();
        OutsideDelivery(const OutsideDelivery&) = delete;
        OutsideDelivery& operator=(const OutsideDelivery&) = delete;

    private:
        std::uint64_t saved_ = 0;
    };

private:
    // How far one reader has come; under progressGuard_, but for the two positions that the
    // reader moves with every line, which it notifies only when a line passes the child's end.
    struct Progress {
        static constexpr std::uint64_t waiting = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t read = 0;  // bytes read from the stream so far
        // Where the line being delivered begins; `waiting` while the reader waits for bytes.
        std::atomic<std::uint64_t> deliveringFrom{waiting};
        bool inRead = false;  // in a Read of the stream, or about to be
        bool done = false;
        // Where the child's own output ends: what had been read and what the pipe held when the
        // child ended; `waiting` until then. A line that begins before it is delivered before the
        // exit is announced.
        std::atomic<std::uint64_t> endOfChild{waiting};
        // The child ended during a read, whose bytes may be the child's: the reader sets the end
        // once that read is over.
        bool endPending = false;
    };
    class Delivery;

    void Pump(Platform::OutputStream& stream, bool error);
    // The reader begins to deliver the line at `from`.
    void Delivering(Progress& progress, std::uint64_t from, bool& pastEnd) noexcept;
    void Publish(Progress& progress, std::uint64_t deliveringFrom, std::uint64_t read, bool done) noexcept;
    void BeginRead(Progress& progress, std::uint64_t read) noexcept;
    void EndRead(Progress& progress, std::uint64_t from, std::uint64_t to, Platform::OutputStream& stream) noexcept;
    void MarkEndOfChild(Progress& progress, Platform::OutputStream& stream) noexcept;
    void WaitFor(Progress& progress, std::chrono::milliseconds bound);
    void ForgetListeners() noexcept;
    // Ends a sender's turn; `cut`, when its line went in only in part.
    void PassInputTurn(std::optional<std::pair<std::size_t, std::size_t>> cut) noexcept;
    Progress& ProgressOf(bool error) noexcept { return error ? standardError_ : standardOutput_; }

    // Set by listen, before any thread of the child can use them: the exit watcher reads no seam.
    Platform::StartedProcess* process_ = nullptr;
    std::chrono::milliseconds drainBound_{0};
    // Readers keep a copy of the list and take a fresh one only when it has changed, so a line
    // costs no lock; listeners are called outside the lock, so a listener may register another
    // listener, or call any export, while it runs. Closed once both streams have ended.
    OutputListeners listeners_;
    // Exists before the readers start, so that the exit watcher can wait for a reader that has
    // not been started yet.
    CxxRuntime::Lock progressGuard_;
    CxxRuntime::Condition progressChanged_;
    Progress standardOutput_;
    Progress standardError_;
    // The turn of this child's senders, one at a time, and what ends their waiting.
    CxxRuntime::Lock inputGuard_;
    CxxRuntime::Condition inputTurn_;
    bool writing_ = false;
    bool inputCancelled_ = false;
    // Set once a line went in only in part: its bytes that went in, and all of them.
    std::optional<std::pair<std::size_t, std::size_t>> cutLine_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
