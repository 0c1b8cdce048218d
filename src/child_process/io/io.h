#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process/forwarder.h"
#include "child_process/output_item.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {
class ChildProcess;
}
namespace Korvanel::Daemon::Windows::Bridge::Process::Platform {
class OutputStream;
}

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

using OnOutputCallbackDelegate = std::function<void(const OutputItem&)>;

// The stream pump of one child: a reader thread per output stream, delivering every line to the
// output listeners in registration order, and the writer of its standard input.
class Io {
public:
    explicit Io(ChildProcess& childProcess) noexcept : childProcess_(childProcess) {}

    // Starts the two readers; called once, when the child has started.
    void listen();
    // Called by the exit watcher once the child has ended: waits for the standard-output reader,
    // then the standard-error reader. A reader that delivers what the child wrote before it
    // ended (what it had read by then and what the pipe held) is waited for as long as that
    // takes; besides that each wait lasts at most 1000 ms in which the reader waits on a stream
    // that is still open (a process that inherited it holds it) or delivers what came after.
    void waitForEndOfStream();
    // From the next line on, `listener` is called for every line of both streams.
    void onOutput(OnOutputCallbackDelegate listener);
    // A host's function, called with each line's text in the host's code page until it is
    // detached. A registration appends; it never copies the list.
    void onOutput(std::shared_ptr<OutputForwarder> forwarder);
    // The earliest attached forwarder of `function` that is not detached; none once both
    // streams have ended, when no forwarder can be called any more.
    std::optional<std::uint64_t> EarliestForwarder(HostOutputFunction function);
    // Detaches the forwarder with this sequence and drops it from the listeners.
    void DetachForwarder(std::uint64_t sequence) noexcept;
    // The listeners held now (forwarders that were detached are not kept).
    std::size_t ListenerCount();
    // Writes `input` (absent: nothing) and CR LF to the child's standard input in one write.
    void sendInput(const std::optional<std::u16string>& input);

    void listenForStandardOutput();
    void listenForStandardErrorOutput();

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
    struct Listener {
        OnOutputCallbackDelegate text;
        std::shared_ptr<OutputForwarder> host;
    };
    // How far one reader has come; under progressGuard_.
    struct Progress {
        static constexpr std::uint64_t waiting = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t read = 0;               // bytes read from the stream so far
        std::uint64_t deliveringFrom = waiting;  // where the bytes being delivered begin
        bool inRead = false;                  // in a Read of the stream, or about to be
        bool done = false;
        // Where the child's own output ends: what had been read and what the pipe held when the
        // child ended. The bytes before it are delivered before the exit is announced.
        std::uint64_t endOfChild = 0;
        // The child ended during a read, whose bytes may be the child's: the reader sets the end
        // once that read is over.
        bool endPending = false;
    };
    class Delivery;

    void Pump(bool error);
    void Publish(Progress& progress, std::uint64_t deliveringFrom, std::uint64_t read, bool done) noexcept;
    void BeginRead(Progress& progress, std::uint64_t read) noexcept;
    void EndRead(Progress& progress, std::uint64_t from, std::uint64_t to, Platform::OutputStream& stream) noexcept;
    void MarkEndOfChild(Progress& progress, Platform::OutputStream& stream) noexcept;
    void WaitFor(Progress& progress);
    void ForgetListeners() noexcept;

    ChildProcess& childProcess_;
    // Readers keep a copy of the list and take a fresh one only when the version has moved, so a
    // line costs no lock; listeners are called outside the lock, so a listener may register
    // another listener, or call any export, while it runs.
    std::mutex listenersGuard_;
    std::vector<Listener> listeners_;
    std::atomic<std::uint64_t> listenersVersion_{0};
    bool streamsEnded_ = false;  // under listenersGuard_
    // Exists before the readers start, so that the exit watcher can wait for a reader that has
    // not been started yet.
    std::mutex progressGuard_;
    std::condition_variable progressChanged_;
    Progress standardOutput_;
    Progress standardError_;
    std::mutex inputGuard_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
