#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process/completion.h"
#include "child_process/output_item.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {
class ChildProcess;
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
    // Waits for the standard-output reader, then the standard-error reader, at most 1000 ms each.
    void waitForEndOfStream();
    // From the next line on, `listener` is called for every line of both streams.
    void onOutput(OnOutputCallbackDelegate listener);
    // Writes `input` (absent: nothing) and CR LF to the child's standard input in one write.
    void sendInput(const std::optional<std::u16string>& input);

    void listenForStandardOutput();
    void listenForStandardErrorOutput();

private:
    using Listeners = std::vector<OnOutputCallbackDelegate>;
    void Pump(bool error);
    std::shared_ptr<const Listeners> CurrentListeners();

    ChildProcess& childProcess_;
    // Copy on write: a reader takes the current list under the lock and walks it outside, so a
    // listener may register another listener, or call any export, while it runs.
    std::mutex listenersGuard_;
    std::shared_ptr<const Listeners> onOutputCallbacks_ = std::make_shared<const Listeners>();
    // Exist before the readers start, so that the exit watcher can wait for a reader that has
    // not been started yet.
    Completion standardOutputDone_;
    Completion standardErrorDone_;
    std::mutex inputGuard_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
