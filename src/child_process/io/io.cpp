#include "child_process/io/io.h"

#include <array>
#include <thread>

#include "child_process/child_process.h"
#include "child_process/io/line_splitter.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io {

namespace {
constexpr std::chrono::milliseconds drainLimit{1000};
constexpr std::size_t readSize = 64 * 1024;
}  // namespace

void Io::listen() {
    auto record = childProcess_.shared_from_this();
    // Each reader keeps the record alive while it runs.
    try {
        std::thread([record] { record->GetIo().listenForStandardOutput(); }).detach();
    } catch (...) {
        standardOutputDone_.Set();
        standardErrorDone_.Set();
        throw;
    }
    try {
        std::thread([record] { record->GetIo().listenForStandardErrorOutput(); }).detach();
    } catch (...) {
        standardErrorDone_.Set();
        throw;
    }
}

void Io::waitForEndOfStream() {
    standardOutputDone_.WaitFor(drainLimit);
    standardErrorDone_.WaitFor(drainLimit);
}

void Io::onOutput(OnOutputCallbackDelegate listener) {
    std::lock_guard lock(listenersGuard_);
    auto grown = std::make_shared<Listeners>(*onOutputCallbacks_);
    grown->push_back(std::move(listener));
    onOutputCallbacks_ = std::move(grown);
}

std::shared_ptr<const Io::Listeners> Io::CurrentListeners() {
    std::lock_guard lock(listenersGuard_);
    return onOutputCallbacks_;
}

void Io::sendInput(const std::optional<std::u16string>& input) {
    // One write per line under the child's input lock, so that concurrent lines never interleave.
    std::lock_guard lock(inputGuard_);
    childProcess_.GetNative().WriteLine(input.value_or(std::u16string()));
}

void Io::listenForStandardOutput() { Pump(false); }

void Io::listenForStandardErrorOutput() { Pump(true); }

void Io::Pump(bool error) {
    Completion& done = error ? standardErrorDone_ : standardOutputDone_;
    try {
        auto& native = childProcess_.GetNative();
        Platform::OutputStream& stream = error ? native.StandardError() : native.StandardOutput();
        LineSplitter splitter;
        auto deliver = [&](std::string_view bytes) {
            const OutputItem item(stream.Decode(bytes), error);
            const auto listeners = CurrentListeners();
            for (const auto& listener : *listeners) {
                try {
                    listener(item);
                } catch (...) {
                    // A listener's failure is its own; the stream goes on for the others.
                }
            }
        };
        std::unique_ptr<char[]> buffer(new char[readSize]);
        for (;;) {
            const std::size_t read = stream.Read(buffer.get(), readSize);
            if (read == 0) break;
            splitter.Feed(std::string_view(buffer.get(), read), deliver);
        }
        splitter.Finish(deliver);
    } catch (...) {
        // Out of memory for a line: the reader stops; the exit watcher is still released below.
    }
    done.Set();
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess::io
