#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "child_process/completion.h"
#include "child_process/platform/child_launcher.h"
#include "test_doubles.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// A stream the test writes into; Read blocks like a pipe until bytes come or it is closed.
class FakeStream final : public Process::Platform::OutputStream {
public:
    void Write(std::string bytes) {
        {
            std::lock_guard lock(guard_);
            chunks_.push_back(std::move(bytes));
        }
        changed_.notify_all();
    }
    void Close() {
        {
            std::lock_guard lock(guard_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    // As a pipe gives them: all the bytes written by then, as far as the buffer takes them.
    std::size_t Read(char* buffer, std::size_t capacity) noexcept override {
        std::unique_lock lock(guard_);
        reading_ = true;
        changed_.wait(lock, [this] { return !chunks_.empty() || closed_; });
        reading_ = false;
        std::size_t size = 0;
        while (!chunks_.empty() && size < capacity) {
            std::string& chunk = chunks_.front();
            const std::size_t part = std::min(capacity - size, chunk.size());
            std::memcpy(buffer + size, chunk.data(), part);
            size += part;
            chunk.erase(0, part);
            if (chunk.empty()) chunks_.pop_front();
        }
        return size;
    }
    // Bytes as Latin-1: each byte one character, unless the test gives a decoder of its own; the
    // host's text by ToHost. A line equal to `failDecoding` fails as if memory were exhausted.
    void Decode(std::string_view line, std::u16string& text, std::string* hostText,
                std::uint32_t hostCodePage) override {
        if (!failDecoding.empty() && line == failDecoding) throw std::bad_alloc();
        ++decoded;
        if (decoder) {
            text = decoder(line);
        } else {
            text.assign(line.size(), u'\0');
            for (std::size_t i = 0; i < line.size(); ++i) text[i] = static_cast<unsigned char>(line[i]);
        }
        if (hostText != nullptr) *hostText = ToHost(text, hostCodePage);
    }
    // The host's code pages of the fake: UTF-8 (65001) for characters below U+0800, and for any
    // other number ASCII, "?" for any other character.
    static std::string ToHost(std::u16string_view text, std::uint32_t codePage = 0) {
        std::string narrow;
        for (char16_t unit : text) {
            if (unit < 128) {
                narrow.push_back(static_cast<char>(unit));
            } else if (codePage == 65001 && unit < 0x800) {
                narrow.push_back(static_cast<char>(0xC0 | (unit >> 6)));
                narrow.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
            } else {
                narrow.push_back('?');
            }
        }
        return narrow;
    }
    // The lines that needed the conversion.
    std::atomic<int> decoded{0};
    const Process::ChildProcess::io::CharacterLayout& Layout() noexcept override { return layout; }
    // What the test wrote and the reader has not taken. Asked during a read, a pipe would make
    // the question wait for the read: that is noted.
    std::size_t Unread() noexcept override {
        std::lock_guard lock(guard_);
        if (reading_) askedDuringRead = true;
        std::size_t unread = 0;
        for (const auto& chunk : chunks_) unread += chunk.size();
        return unread;
    }
    std::atomic<bool> askedDuringRead{false};
    // Whether the reader waits in a read for bytes to come.
    bool Reading() {
        std::lock_guard lock(guard_);
        return reading_;
    }

    Process::ChildProcess::io::CharacterLayout layout;
    std::string failDecoding;
    std::u16string (*decoder)(std::string_view) = nullptr;

private:
    std::mutex guard_;
    std::condition_variable changed_;
    std::deque<std::string> chunks_;
    bool closed_ = false;
    bool reading_ = false;
};

// A started child the test drives: its streams, its end and its exit code.
class FakeStartedProcess final : public Process::Platform::StartedProcess {
public:
    explicit FakeStartedProcess(std::int32_t id) : id_(id) {}

    FakeStream output, error;
    std::atomic<int> exitCode{0};
    Process::ChildProcess::Completion ended;
    std::atomic<int> writersInside{0};
    std::atomic<bool> overlappingWrites{false};
    std::mutex inputGuard;
    std::condition_variable inputChanged;
    std::vector<std::u16string> input;
    std::atomic<bool> inputClosed{false};
    // Under inputGuard: while `inputFull`, a write waits as one to a full pipe does, and one that
    // is given up took `takenWhenFull` bytes first. `inputWaiters` writes wait so now.
    bool inputFull = false;
    std::size_t takenWhenFull = 0;
    int inputWaiters = 0;
    bool inputCancelled = false;
    bool inputEnded = false;
    // Lets writes through again.
    void TakeInput() {
        {
            std::lock_guard lock(inputGuard);
            inputFull = false;
        }
        inputChanged.notify_all();
    }
    int InputWaiters() {
        std::lock_guard lock(inputGuard);
        return inputWaiters;
    }

    // Counts this child's end, if set, where the test can read it after the child has gone.
    std::atomic<int>* endings = nullptr;

    // Ends the process; its streams close too unless `keepStreams`.
    void End(int code, bool keepStreams = false) {
        if (endings != nullptr && !ended.IsSet()) ++*endings;
        exitCode = code;
        if (!keepStreams) {
            output.Close();
            error.Close();
        }
        {
            std::lock_guard lock(inputGuard);
            inputEnded = true;
        }
        inputChanged.notify_all();
        ended.Set();
    }

    std::int32_t Id() const override { return id_; }
    std::optional<Process::Platform::CreationTime> GetCreationTime() override { return 1000; }
    void WaitForExit() override { ended.Wait(); }
    bool HasEnded() override { return ended.IsSet(); }
    // What the next termination does: end the child, or fail as told.
    std::optional<Failure> terminateFailure;
    // The events that a graceful stop asked with and the bounds of its waits, in order. `onAsk`
    // answers a request (ends the child, or throws as a failed request); `afterWait` runs after a
    // wait has given its answer (a child that ends just then).
    std::vector<Process::Platform::ConsoleControl> asked;
    std::vector<std::uint32_t> waits;
    std::function<void(FakeStartedProcess&)> onAsk, afterWait;
    void AskToEnd(Process::Platform::ConsoleControl event) override {
        asked.push_back(event);
        if (onAsk) onAsk(*this);
    }
    bool WaitForExitWithin(std::uint32_t milliseconds) override {
        waits.push_back(milliseconds);
        const bool endedInTime = ended.WaitFor(std::chrono::milliseconds(milliseconds));
        if (afterWait) afterWait(*this);
        return endedInTime;
    }
    std::int32_t GetExitCode() override {
        if (!ended.IsSet()) throw Failure(u"The child process has not exited yet", ErrorCode::InvalidState);
        return exitCode;
    }
    void Terminate() override {
        if (terminateFailure) throw *terminateFailure;
        End(1);
    }
    Process::Platform::OutputStream& StandardOutput() override { return output; }
    Process::Platform::OutputStream& StandardError() override { return error; }
    // How often the start's logon was given back; `logonReleased` once it was.
    std::atomic<int> logonReleases{0};
    Process::ChildProcess::Completion logonReleased;
    void ReleaseLogon() noexcept override {
        ++logonReleases;
        logonReleased.Set();
    }
    Process::Platform::InputWrite WriteLine(std::u16string_view line, std::uint32_t milliseconds) override {
        using Stop = Process::Platform::InputWrite::Stop;
        if (writersInside.fetch_add(1) != 0) overlappingWrites = true;
        struct Leave {
            std::atomic<int>& inside;
            ~Leave() { inside.fetch_sub(1); }
        } leave{writersInside};
        std::unique_lock lock(inputGuard);
        if (inputClosed) throw Failure(u"The pipe is being closed", 232);
        Process::Platform::InputWrite outcome;
        outcome.size = line.size() + 2;  // one byte a character, and CR LF
        if (inputFull) {
            ++inputWaiters;
            inputChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [this] { return !inputFull || inputCancelled || inputEnded; });
            --inputWaiters;
            if (inputFull) {
                outcome.written = takenWhenFull;
                outcome.stop = inputCancelled ? Stop::Cancelled : inputEnded ? Stop::Ended : Stop::TimedOut;
                return outcome;
            }
        }
        input.emplace_back(line);
        outcome.written = outcome.size;
        return outcome;
    }
    void CancelInput() noexcept override {
        {
            std::lock_guard lock(inputGuard);
            inputCancelled = true;
        }
        inputChanged.notify_all();
    }

private:
    std::int32_t id_;
};

// Starts fake children with ids from 500 on, and keeps each request and child for the test.
class FakeChildLauncher final : public Process::Platform::ChildLauncher {
public:
    struct Request {
        std::u16string fileName, arguments;
        std::optional<std::u16string> workingDirectory, userName;
        std::optional<std::u16string> password;  // what the start saw
        std::optional<Process::ChildProcess::StartOptions> options;
    };
    // Written to each new child's standard output before the start returns: what a child writes
    // at its first instruction.
    std::string firstOutput;

    std::optional<Failure> failNext;
    // How many of the children started so far have ended.
    std::atomic<int> endings{0};
    // Every failEvery-th start fails (0: none); each start takes `pause` before it returns.
    std::atomic<int> failEvery{0};
    std::chrono::microseconds pause{0};

    std::unique_ptr<Process::Platform::StartedProcess> Start(const Process::Platform::LaunchRequest& request) override {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        std::lock_guard lock(guard_);
        if (const int every = failEvery.load(); every > 0 && ++starts_ % every == 0) {
            throw Failure(u"The system cannot find the file specified", 2);
        }
        Request seen{request.fileName, request.arguments, request.workingDirectory, request.userName, std::nullopt};
        if (request.password) seen.password = std::u16string(request.password->CString(), request.password->Size());
        if (request.options) seen.options = *request.options;
        requests_.push_back(seen);
        if (failNext) {
            Failure failure = *failNext;
            failNext.reset();
            throw failure;
        }
        auto child = std::make_unique<FakeStartedProcess>(nextId_++);
        child->endings = &endings;
        if (!firstOutput.empty()) child->output.Write(firstOutput);
        children_.push_back(child.get());
        return child;
    }

    std::vector<Request> Requests() {
        std::lock_guard lock(guard_);
        return requests_;
    }
    // The children stay owned by their records; tests use them while the records live.
    FakeStartedProcess& Child(std::size_t index) {
        std::lock_guard lock(guard_);
        return *children_.at(index);
    }
    // The id of the last child started, also once its record has gone.
    std::int32_t LastId() {
        std::lock_guard lock(guard_);
        return nextId_ - 1;
    }
    FakeStartedProcess& Last() {
        std::lock_guard lock(guard_);
        return *children_.back();
    }

private:
    std::mutex guard_;
    std::vector<Request> requests_;
    std::vector<FakeStartedProcess*> children_;
    std::int32_t nextId_ = 500;
    int starts_ = 0;
};

class FakeLauncherScope {
public:
    FakeLauncherScope() : swap_(launcher) {}
    FakeChildLauncher launcher;

private:
    SeamSwap<Process::Platform::ChildLauncher> swap_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
