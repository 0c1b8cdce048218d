// Every allocation of a scenario failing in turn. This program replaces operator new with one
// that can be told to fail the k-th allocation (once, or that one and every one after it); the
// scenario creates results of every value kind, reads each through every accessor as the host
// would (JSON included), deletes it, converts text arguments in the frame and delivers lines
// from a fake child's streams. For every k it must neither crash nor abort, and every call must
// give what it gives with memory to spare, or what the header names for a lack of it: an
// ordinary error whose message is "Not enough memory", KDWB_NO_RESULT, a NULL text, or the 0 of
// a stored text that could not be parsed.
//
// The scenario's checks record what they find in fixed buffers: anything that allocates would
// itself be failed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <malloc.h>
#endif
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "account/dll_interface.h"
#include "child_process/child_processes.h"
#include "child_process/dll_interface.h"
#include "cxx_runtime/lock.h"
#include "fake_child_launcher.h"
#include "failure.h"
#include "result/call_frame.h"
#include "result/dll_interface.h"
#include "result/host_output.h"
#include "result/record_heap.h"
#include "result/record_pool.h"
#include "result/results.h"
#include "test_doubles.h"

namespace {

// ---- The failing operator new ----------------------------------------------------------------

std::atomic<std::int64_t> allocations{0};  // counted while armed
std::atomic<std::int64_t> failAt{-1};      // the allocation that fails; -1: none
std::atomic<bool> failAfter{false};        // whether every later one fails as well
std::atomic<std::int64_t> failures{0};

bool ShouldFail() noexcept {
    const std::int64_t at = failAt.load(std::memory_order_relaxed);
    if (at < 0) return false;
    const std::int64_t n = allocations.fetch_add(1, std::memory_order_relaxed);
    if (n == at || (n > at && failAfter.load(std::memory_order_relaxed))) {
        failures.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void* Allocate(std::size_t size) noexcept { return ShouldFail() ? nullptr : std::malloc(size == 0 ? 1 : size); }

void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
    if (ShouldFail()) return nullptr;
    const auto align = static_cast<std::size_t>(alignment);
#ifdef _WIN32
    return _aligned_malloc(size == 0 ? 1 : size, align);
#else
    return std::aligned_alloc(align, (size + align - 1) / align * align);
#endif
}

void FreeAligned(void* memory) noexcept {
#ifdef _WIN32
    _aligned_free(memory);
#else
    std::free(memory);
#endif
}

}  // namespace

// The replacements take from and give back to malloc; GCC, seeing through them, would take the
// pairs for a new freed with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (void* memory = Allocate(size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* memory = AllocateAligned(size, alignment)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { FreeAligned(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { FreeAligned(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { FreeAligned(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { FreeAligned(memory); }

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Failure;
using Bridge::Process::PriorityClass;
using Bridge::Process::ProcessResult;
using Bridge::Result::DLLInterface;
using Bridge::Result::Results;
using Bridge::Result::RunFrame;
using Bridge::Result::TextArgument;
namespace Children = Bridge::Process::ChildProcess;

// Armed for as long as it lives: allocation `at` fails, and with `after` every later one too.
class Armed {
public:
    Armed(std::int64_t at, bool after) noexcept {
        // The record pool empty, so that every record made while armed comes from its heap, and
        // the sweep reaches its failure too where that heap is operator new's.
        for (std::size_t i = 0; i < Bridge::Result::RecordPool::slotCount; ++i) {
            Bridge::Result::RecordHeap::Free(Bridge::Result::RecordPool::Take());
        }
        allocations = 0;
        failAfter = after;
        failAt = at;
    }
    ~Armed() { failAt = -1; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

// What went wrong, in words kept without allocating.
struct Findings {
    int count = 0;
    char first[512] = {};

    void Add(const char* step, const char* what) noexcept {
        if (count++ == 0) std::snprintf(first, sizeof first, "%s: %s", step, what);
    }
};

template <std::size_t size>
struct Text {
    bool present = false;
    char bytes[size] = {};

    void Set(const char* text) noexcept {
        present = text != nullptr;
        if (present) std::snprintf(bytes, size, "%s", text);
    }
    bool operator==(const Text& other) const noexcept {
        return present == other.present && (!present || std::strcmp(bytes, other.bytes) == 0);
    }
};

// The host's copy of a text, from operator new, so that it too can fail.
char* Copy(std::u16string_view text, std::uint32_t) {
    char* copy = new char[text.size() + 1];
    for (std::size_t i = 0; i < text.size(); ++i) copy[i] = static_cast<char>(text[i]);
    copy[text.size()] = '\0';
    return copy;
}

// The diagnostic lines of failed JSON readings.
class CountedLines final : public Bridge::Result::HostOutput {
public:
    std::atomic<int> lines{0};
    std::atomic<int> empty{0};
    void WriteLine(std::u16string_view line) noexcept override {
        ++lines;
        if (line.empty()) ++empty;
    }
};

// Everything a host reads of one handle, and which readings met a failed allocation.
struct Reading {
    bool noResult = false;
    bool exists = false;
    bool error = false;
    std::int32_t code = 0;
    Text<128> message;
    Text<128> text;
    Text<512> json;
    bool boolean = false;
    std::int32_t integer = 0;
    double number = 0;
    std::int64_t longValue = 0;
};

// Runs `read` as the boundary runs an accessor (what escapes gives `fallback`) and says whether
// an allocation failed meanwhile.
template <class Value, class Read>
bool Guarded(Value& out, Value fallback, Read read) noexcept {
    const std::int64_t before = failures.load();
    try {
        out = read();
    } catch (...) {
        out = fallback;
    }
    return failures.load() != before;
}

struct Step {
    const char* name;
    std::function<std::uint64_t()> call;
    bool parsesText = false;  // its numeric readings parse a stored text, which needs memory
};

// The steps of the scenario: a result of every stored kind, failures, and text arguments.
std::vector<Step> Steps() {
    static constexpr auto convert = [](const char* text, std::uint32_t) -> std::optional<std::u16string> {
        if (text == nullptr) return std::nullopt;
        return std::u16string(text, text + std::strlen(text));
    };
    static constexpr auto refuse = [](const char*, std::uint32_t) -> std::optional<std::u16string> {
        throw Failure(u"Text argument is too long", Bridge::ErrorCode::InvalidParameter);
    };
    return {
        {"boolean", [] { return RunFrame([] { return true; }); }},
        {"integer", [] { return RunFrame([] { return std::int32_t{-42}; }); }},
        {"float", [] { return RunFrame([] { return 12.5; }); }},
        {"text",
         [] { return RunFrame([] { return std::u16string(u"a text long enough to need memory of its own"); }); }, true},
        {"number text", [] { return RunFrame([] { return std::u16string(u"   1234567   "); }); }, true},
        {"priority class", [] { return RunFrame([] { return PriorityClass::High; }); }},
        {"record",
         [] {
             return RunFrame([] {
                 return ProcessResult{4242, u"worker", u"C:\\Apps\\worker.exe",
                                      std::vector<std::u16string>{u"--mode", u"fast"}, u"C:\\Apps"};
             });
         }},
        {"list",
         [] {
             return RunFrame([] {
                 return std::vector<ProcessResult>{
                     {1, u"first process", u"C:\\first.exe", std::vector<std::u16string>{}, u""},
                     {2, u"second process", u"C:\\second.exe", std::nullopt, u"C:\\"}};
             });
         }},
        {"no value", [] { return RunFrame([] {}); }},
        {"library failure",
         [] { return RunFrame([]() -> bool { throw Failure(u"No child process has the id 42", 87); }); }},
        {"standard exception",
         [] { return RunFrame([]() -> bool { throw std::runtime_error("a standard exception's text"); }); }},
        {"text arguments",
         [] {
             return Bridge::User::DLLInterface::SetHomeDirectory(TextArgument("someone", convert, 0),
                                                                 TextArgument("C:\\Users\\someone", convert, 0));
         }},
        {"failed text argument",
         [] {
             return Bridge::User::DLLInterface::SetHomeDirectory(TextArgument("someone", refuse, 0),
                                                                 TextArgument("C:\\", convert, 0));
         }},
    };
}

// Reads `handle` through every accessor, deletes it and checks what it read against `expected`
// (a run with memory to spare): each reading is the same, or what a failed allocation during it
// allows.
Reading ReadAndCheck(const char* step, std::uint64_t handle, bool callFailed, const Reading* expected, bool parsesText,
                     CountedLines& output, Findings& findings) noexcept {
    Reading read;
    if (handle == KDWB_NO_RESULT) {
        read.noResult = true;
        if (!DLLInterface::ResultIsError(handle)) findings.Add(step, "KDWB_NO_RESULT does not read as an error");
        if (Results::Exists(handle)) findings.Add(step, "KDWB_NO_RESULT exists");
        if (DLLInterface::GetResultErrorCode(handle) != 8) findings.Add(step, "KDWB_NO_RESULT has another code than 8");
        char* message = DLLInterface::GetResultErrorMessage(handle, &Copy, 0);
        delete[] message;
        return read;
    }
    read.exists = Results::Exists(handle);
    if (!read.exists) findings.Add(step, "a handle handed out names no result");
    read.error = DLLInterface::ResultIsError(handle);
    read.code = DLLInterface::GetResultErrorCode(handle);
    if (read.error != (read.code != 0)) findings.Add(step, "an error without a code, or a success with one");

    const std::int64_t before = failures.load();
    char* message = DLLInterface::GetResultErrorMessage(handle, &Copy, 0);
    read.message.Set(message);
    delete[] message;
    const bool messageFailed = failures.load() != before;

    const std::int64_t beforeText = failures.load();
    char* text = DLLInterface::GetResultValueAsString(handle, &Copy, 0);
    read.text.Set(text);
    delete[] text;
    const bool textFailed = failures.load() != beforeText;

    const int linesBefore = output.lines.load();
    const std::int64_t beforeJson = failures.load();
    char* json = DLLInterface::GetResultValueAsJson(handle, &Copy, 0);
    read.json.Set(json);
    delete[] json;
    const bool jsonFailed = failures.load() != beforeJson;
    const int lines = output.lines.load() - linesBefore;
    if (json == nullptr && lines != 1) findings.Add(step, "a NULL JSON reading without its one diagnostic line");
    if (json != nullptr && lines != 0) findings.Add(step, "a JSON reading with a diagnostic line");

    const bool booleanFailed =
        Guarded(read.boolean, false, [&] { return DLLInterface::GetResultValueAsBoolean(handle); });
    const bool integerFailed = Guarded(read.integer, 0, [&] { return DLLInterface::GetResultValueAsInteger(handle); });
    const bool numberFailed = Guarded(read.number, 0.0, [&] { return DLLInterface::GetResultValueAsDouble(handle); });
    const bool longFailed =
        Guarded(read.longValue, std::int64_t{0}, [&] { return DLLInterface::GetResultValueAsLong(handle); });

    DLLInterface::DeleteResult(handle);
    if (Results::Exists(handle)) findings.Add(step, "a deleted result exists");

    if (read.error && (!read.message.present || read.message.bytes[0] == '\0') && !messageFailed) {
        findings.Add(step, "an error result without a message");
    }
    if (expected == nullptr) return read;
    // The call itself may have failed for want of memory: an ordinary error, its value empty.
    if (read.error && !expected->error) {
        if (!callFailed) findings.Add(step, "an error where memory was to spare");
        if (read.message.present && std::strcmp(read.message.bytes, "Not enough memory") != 0) {
            findings.Add(step, "a failure for want of memory with another message");
        }
        if (read.code != 8) findings.Add(step, "a failure for want of memory with another code than 8");
        if (read.text.present) findings.Add(step, "an error result with a value");
        if (read.json.present && std::strcmp(read.json.bytes, "undefined") != 0)
            findings.Add(step, "an error's JSON is not undefined");
        return read;
    }
    if (read.error != expected->error) findings.Add(step, "a success where the call fails");
    const bool messageAllowed =
        read.message == expected->message || (messageFailed && !read.message.present) ||
        (callFailed && read.message.present && std::strcmp(read.message.bytes, "Not enough memory") == 0);
    if (!messageAllowed) findings.Add(step, "the message differs");
    const bool codeAllowed = read.code == expected->code || (callFailed && read.code == 8);
    if (!codeAllowed) findings.Add(step, "the code differs");
    if (!(read.text == expected->text || (textFailed && !read.text.present))) findings.Add(step, "the text differs");
    if (!(read.json == expected->json || (jsonFailed && !read.json.present))) findings.Add(step, "the JSON differs");
    // A stored text is parsed for the numeric readings, which may find no memory: then 0.
    const auto numberAllowed = [&](bool same, bool failed, bool zero) {
        return same || (parsesText && failed && zero);
    };
    if (!numberAllowed(read.boolean == expected->boolean, booleanFailed, !read.boolean))
        findings.Add(step, "the boolean differs");
    if (!numberAllowed(read.integer == expected->integer, integerFailed, read.integer == 0))
        findings.Add(step, "the integer differs");
    if (!numberAllowed(read.number == expected->number, numberFailed, read.number == 0))
        findings.Add(step, "the double differs");
    if (!numberAllowed(read.longValue == expected->longValue, longFailed, read.longValue == 0)) {
        findings.Add(step, "the long differs");
    }
    return read;
}

// ---- Lines from a fake child's streams ---------------------------------------------------------

struct Delivered {
    std::mutex guard;
    int count = 0;
    struct Line {
        bool error;
        char text[16];
    } lines[16] = {};
    std::atomic<int> exits{0};
};

// Starts a fake child, listens to its lines and its exit, lets it write and end, deletes it.
// Each line delivered is one that the child wrote, whole and in its order; the exit is announced
// once when a listener for it was registered; and the record and its threads go away.
void LinesFromAFakeStream(std::int64_t at, bool after, Findings& findings) {
    Bridge::Testing::FakeLauncherScope fake;
    const TextArgument fileName(std::u16string(u"C:\\Tools\\a worker of the test.exe"));
    const TextArgument arguments(std::u16string(u"--write-lines-and-end"));
    const TextArgument directory(std::nullopt);
    std::string standardOutput = "first line\nsecond line\r\nthird line\n";
    std::string standardError = "an error line\n";
    Delivered delivered;
    std::int32_t id = 0;
    std::shared_ptr<Children::ChildProcess> record;
    bool exitListened = false;
    bool wroteOutput = false, wroteError = false;
    {
        Armed armed(at, after);
        const std::uint64_t handle = Children::DLLInterface::SpawnChildProcess(fileName, arguments, directory);
        if (handle != KDWB_NO_RESULT) {
            if (auto result = Results::Get(handle); result && !result->IsError())
                id = result->GetValueAsInteger().value_or(0);
            Results::Remove(handle);
        }
        if (id != 0) record = Children::ChildProcesses::Get(id);
        if (record) {
            try {
                record->GetIo().onOutput([&delivered](const Children::OutputItem& item) {
                    std::lock_guard lock(delivered.guard);
                    if (delivered.count == 16) return;
                    auto& line = delivered.lines[delivered.count++];
                    line.error = item.IsError();
                    std::size_t size = 0;
                    for (char16_t unit : item.GetValue()) {
                        if (size + 1 < sizeof line.text) line.text[size++] = static_cast<char>(unit);
                    }
                    line.text[size] = '\0';
                });
            } catch (...) {}
            try {
                exitListened = record->OnExit([&delivered] { ++delivered.exits; });
            } catch (...) {}
            auto& child = fake.launcher.Last();
            try {
                child.output.Write(std::move(standardOutput));
                wroteOutput = true;
            } catch (...) {}
            try {
                child.error.Write(std::move(standardError));
                wroteError = true;
            } catch (...) {}
            child.End(0);
            Results::Remove(Children::DLLInterface::DeleteChildProcess(id));
        }
    }
    if (!record) return;  // the start failed, and left no child behind
    // A deletion that found no memory for its result did nothing: done now.
    if (auto registered = Children::ChildProcesses::Get(id)) Children::ChildProcesses::Remove(*registered);
    const auto announced = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!record->HasExited() && std::chrono::steady_clock::now() < announced)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!record->HasExited()) findings.Add("lines", "the exit was never announced");
    // The child counts as ended from the moment its announcement begins; its listeners are
    // called right after.
    while (exitListened && delivered.exits == 0 && std::chrono::steady_clock::now() < announced) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (delivered.exits != (exitListened ? 1 : 0)) findings.Add("lines", "the exit was not announced once");
    const char* const outputLines[] = {"first line", "second line", "third line"};
    std::size_t nextOutput = 0;
    bool sawError = false;
    for (int i = 0; i < delivered.count; ++i) {
        const auto& line = delivered.lines[i];
        if (line.error) {
            if (!wroteError || sawError || std::strcmp(line.text, "an error line") != 0)
                findings.Add("lines", "a standard error line not written");
            sawError = true;
            continue;
        }
        while (nextOutput < 3 && std::strcmp(line.text, outputLines[nextOutput]) != 0) ++nextOutput;
        if (!wroteOutput || nextOutput == 3)
            findings.Add("lines", "a standard output line not written, or out of order");
        else ++nextOutput;
    }
    // The record goes once its readers and watcher are done with it.
    const std::weak_ptr<Children::ChildProcess> watched = record;
    record.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!watched.expired()) findings.Add("lines", "the child's record outlived its threads");
}

// ---- The sweep --------------------------------------------------------------------------------

class AllocationFailure : public ::testing::TestWithParam<bool> {
protected:
    CountedLines output;
    Bridge::Testing::SeamSwap<Bridge::Result::HostOutput> swapOutput{output};
    Bridge::Testing::RegionalFormatScope format{Bridge::Testing::PointFormat()};
    std::vector<Step> steps = Steps();
    std::vector<Reading> expected = std::vector<Reading>(steps.size());

    // The scenario's results, each step with its allocation `at` failing (and, with `after`,
    // every later one); with `at` beyond them all, the answers to compare with. Gives the most
    // allocations that one step made.
    std::int64_t RunResults(std::int64_t at, bool after, Findings& findings) {
        const bool baseline = at == std::numeric_limits<std::int64_t>::max();
        std::int64_t most = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            Armed armed(at, after);
            const std::int64_t before = failures.load();
            const std::uint64_t handle = steps[i].call();
            const bool callFailed = failures.load() != before;
            const Reading read = ReadAndCheck(steps[i].name, handle, callFailed, baseline ? nullptr : &expected[i],
                                              steps[i].parsesText, output, findings);
            if (baseline) expected[i] = read;
            most = std::max(most, allocations.load());
        }
        return most;
    }
};

TEST_P(AllocationFailure, EveryCallGivesItsAnswerOrWhatTheHeaderNamesForNoMemory) {
    const bool after = GetParam();
    Findings findings;
    const std::int64_t total = RunResults(std::numeric_limits<std::int64_t>::max(), false, findings);
    ASSERT_EQ(findings.count, 0) << findings.first;
    for (const Reading& read : expected) ASSERT_FALSE(read.noResult);
    ASSERT_GT(total, 10);
    for (std::int64_t at = 0; at <= total; ++at) {
        RunResults(at, after, findings);
        if (findings.count != 0) {
            ADD_FAILURE() << "allocation " << at << (after ? " and all after it" : "")
                          << " failing: " << findings.first;
            break;
        }
    }
    EXPECT_GT(failures.load(), total) << "the sweep failed too few allocations";
    EXPECT_EQ(output.empty.load(), 0) << "an empty diagnostic line";
    EXPECT_EQ(Results::Registry().Size(), 0u) << "results left behind";
}

TEST_P(AllocationFailure, LinesFromAFakeStreamAreWholeAndTheExitIsAnnounced) {
    const bool after = GetParam();
    Findings findings;
    LinesFromAFakeStream(std::numeric_limits<std::int64_t>::max(), false, findings);
    ASSERT_EQ(findings.count, 0) << findings.first;
    const std::int64_t total = allocations.load();
    ASSERT_GT(total, 10);
    for (std::int64_t at = 0; at <= total; ++at) {
        LinesFromAFakeStream(at, after, findings);
        if (findings.count != 0) {
            ADD_FAILURE() << "allocation " << at << (after ? " and all after it" : "")
                          << " failing: " << findings.first;
            break;
        }
    }
    EXPECT_EQ(Results::Registry().Size(), 0u) << "results left behind";
}

// A fresh registry whose tables grow and shrink while allocations fail: a creation that fails
// gives no result and uses up no index, and every step leaves the registry as it was.
TEST_P(AllocationFailure, TheRegistryStaysWholeAsItsTablesGrowAndShrink) {
    const bool after = GetParam();
    constexpr std::size_t count = 400;  // enough for each shard's table to grow several times
    std::int64_t total = 0;
    {
        Bridge::Result::ResultRegistry registry;
        Armed counting(std::numeric_limits<std::int64_t>::max(), false);
        for (std::size_t i = 0; i < count; ++i) registry.Create();
        total = allocations.load();
    }
#ifdef _WIN32
    // A thread's records may come from a heap of the library's own there (any thread but the
    // first to make one), whose failures the capped hosts meet: the sweep fails the tables'.
    ASSERT_GT(total, 0);
#else
    ASSERT_GT(total, static_cast<std::int64_t>(count));  // a record each, and the tables'
#endif
    for (std::int64_t at = 0; at <= total; ++at) {
        Bridge::Result::ResultRegistry registry;
        std::array<bool, count> made{};
        std::uint64_t next = 0;
        bool ordered = true;
        {
            Armed armed(at, after);
            for (std::size_t i = 0; i < count; ++i) {
                const auto result = registry.Create();
                made[i] = static_cast<bool>(result);
                if (result && result->GetIndex() != next++) ordered = false;
            }
        }
        ASSERT_TRUE(ordered) << "allocation " << at << " failing: an index skipped or taken twice";
        ASSERT_EQ(registry.Size(), static_cast<std::size_t>(next)) << "allocation " << at;
        for (std::uint64_t index = 0; index < next; ++index) ASSERT_TRUE(registry.Exists(index)) << index;
        EXPECT_TRUE(registry.Create()) << "allocation " << at << ": the registry does not create after the failure";
        {
            Armed armed(at, after);
            for (std::uint64_t index = 0; index <= next; ++index) registry.Remove(index);
        }
        ASSERT_EQ(registry.Size(), 0u) << "allocation " << at << " failing during removals";
        for (std::uint64_t index = 0; index <= next; ++index) ASSERT_FALSE(registry.Exists(index));
    }
}

// The library's lock and condition with every allocation failing from the first: holds that
// contend, waits that are woken, one that ends by its limit; none of them asks for memory.
TEST(AllocationFailureOfTheLock, HoldsWaitsAndWakesNeedNoMemory) {
    Bridge::CxxRuntime::Lock lock;
    Bridge::CxxRuntime::Condition changed;
    int turn = 0;  // guarded by `lock`
    constexpr int threadCount = 4, rounds = 500;
    std::atomic<bool> go{false};
    std::atomic<int> missed{0};
    std::vector<std::thread> threads;  // started before allocations fail
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < rounds; ++i) {
                Bridge::CxxRuntime::Locked held(lock);
                if (!changed.WaitFor(lock, std::chrono::seconds(20), [&] { return turn % threadCount == t; })) {
                    ++missed;
                }
                ++turn;
                changed.WakeAll();
            }
        });
    }
    bool timedOut = false;
    std::int64_t asked = 0;
    {
        Armed armed(0, true);
        go = true;
        {
            Bridge::CxxRuntime::Lock alone;
            Bridge::CxxRuntime::Condition never;
            Bridge::CxxRuntime::Locked held(alone);
            timedOut = !never.WaitFor(alone, std::chrono::milliseconds(5));
        }
        while (true) {
            Bridge::CxxRuntime::Locked held(lock);
            if (turn == threadCount * rounds) break;
            changed.Wait(lock);
        }
        asked = allocations.load();
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(asked, 0) << "the lock or the condition asked for memory";
    EXPECT_EQ(missed.load(), 0);
    EXPECT_TRUE(timedOut);
}

void SweptOutput(const char*, std::int32_t) {}
void ProbeOutput(const char*, std::int32_t) {}

// A registration that meets no memory changes no list: the next function registered takes the
// position that it would have had.
TEST_P(AllocationFailure, AFailedRegistrationLeavesTheListAsItWas) {
    const bool after = GetParam();
    Bridge::Testing::FakeLauncherScope fake;
    const std::uint64_t started = Children::DLLInterface::SpawnChildProcess(
        TextArgument(std::u16string(u"worker.exe")), TextArgument(std::nullopt), TextArgument(std::nullopt));
    const std::int32_t id = Results::Get(started)->GetValueAsInteger().value_or(0);
    Results::Remove(started);
    ASSERT_NE(id, 0);
    const auto registerOutput = [id](Children::HostOutputFunction function) {
        const std::uint64_t handle = Children::DLLInterface::OnChildProcessOutput(id, function);
        auto result = Results::Get(handle);
        const std::int32_t index = result && !result->IsError() ? result->GetValueAsInteger().value_or(-1) : -1;
        Results::Remove(handle);
        return index;  // -1: it failed
    };
    const auto remove = [id](std::int32_t index) {
        Results::Remove(Children::DLLInterface::RemoveChildProcessOnOutputCallback(id, index));
    };
    const std::int32_t end = registerOutput(ProbeOutput);
    ASSERT_GE(end, 0);
    remove(end);
    for (std::int64_t at = 0;; ++at) {
        std::int32_t index = -1;
        std::int64_t made = 0;
        {
            Armed armed(at, after);
            index = registerOutput(SweptOutput);
            made = allocations.load();
        }
        if (index >= 0) remove(index);
        const std::int32_t probe = registerOutput(ProbeOutput);
        ASSERT_EQ(probe, end) << "allocation " << at << (after ? " and all after it" : "")
                              << " failing left an entry behind";
        remove(probe);
        if (made <= at) break;  // no allocation failed: the whole registration ran
    }
    fake.launcher.Last().End(0);
    Children::ChildProcesses::Remove(*Children::ChildProcesses::Get(id));
}

INSTANTIATE_TEST_SUITE_P(OneOrAllFromThere, AllocationFailure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "FromThereOn" : "OneAlone";
                         });

}  // namespace
