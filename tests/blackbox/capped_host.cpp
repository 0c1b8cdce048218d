// A host whose memory runs out while it uses the library: run with its address space capped (the
// test runs it under a limit of the system's own), it fills its heap until not even 16 bytes are
// left, gives back the megabytes named on its command line and then goes on as a daemon would:
// creating results through exports of every kind and reading each through every accessor, until
// calls find no memory for their result; then it deletes them and carries on. It must stay alive,
// see KDWB_NO_RESULT, and read only what the header allows: an ordinary error with a message (or
// the NULL of a copy that found no memory), a value, or KDWB_NO_RESULT.
//
// Plain Win32 and C runtime calls only: a test framework would itself fail as memory runs out.
#include <windows.h>

#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvanel_daemon_windows_bridge.h"

namespace {

struct Exports {
#define KDWB_EXPORT(name) decltype(&::name) name = nullptr;
#include "export_list.h"
#undef KDWB_EXPORT
};
Exports dll;

// What the host saw; printed at the end.
struct Tally {
    unsigned long long calls = 0, noResult = 0, errors = 0, values = 0;
    unsigned long long nullMessages = 0, nullJson = 0;
    unsigned long long violations = 0;
} tally;

// The host's own bookkeeping, made before the heap is filled.
constexpr std::size_t maxBlocks = 1 << 16;
struct Block {
    void* memory;
    std::size_t size;
};
Block blocks[maxBlocks];
std::size_t blockCount = 0;

constexpr std::size_t maxLive = 1 << 22;
std::uint64_t live[maxLive];
std::size_t liveCount = 0;

void Violation(const char* what, std::uint64_t handle) {
    ++tally.violations;
    if (tally.violations <= 10)
        std::printf("violation: %s (handle %llu)\n", what, static_cast<unsigned long long>(handle));
}

// Every accessor of one handle, checked against what the header allows.
void Read(std::uint64_t handle) {
    ++tally.calls;
    if (handle == KDWB_NO_RESULT) {
        ++tally.noResult;
        if (dll.resultIsError(handle) != 1) Violation("KDWB_NO_RESULT does not read as an error", handle);
        if (dll.resultExists(handle) != 0) Violation("KDWB_NO_RESULT exists", handle);
        if (dll.getResultErrorCode(handle) != ERROR_NOT_ENOUGH_MEMORY)
            Violation("KDWB_NO_RESULT has another code", handle);
        if (char* message = dll.getResultErrorMessage(handle)) ::CoTaskMemFree(message);
        return;
    }
    if (dll.resultExists(handle) != 1) Violation("a handle handed out names no result", handle);
    const bool error = dll.resultIsError(handle) == 1;
    const std::int32_t code = dll.getResultErrorCode(handle);
    char* message = dll.getResultErrorMessage(handle);
    char* text = dll.getResultValueAsString(handle);
    char* json = dll.getResultValueAsJson(handle);
    dll.getResultValueAsBoolean(handle);
    dll.getResultValueAsInteger(handle);
    dll.getResultValueAsDouble(handle);
    dll.getResultValueAsLong(handle);
    if (error) {
        ++tally.errors;
        // An error always carries a message; NULL only when the host's copy found no memory.
        if (message == nullptr) ++tally.nullMessages;
        else if (message[0] == '\0') Violation("an error with an empty message", handle);
        if (text != nullptr) Violation("an error with a value", handle);
        if (code == 0) Violation("an error without a code", handle);
        if (message != nullptr && std::strcmp(message, "Not enough memory") == 0 && code != ERROR_NOT_ENOUGH_MEMORY) {
            Violation("no memory with another code", handle);
        }
    } else {
        ++tally.values;
        if (message != nullptr) Violation("a success with a message", handle);
        if (code != 0) Violation("a success with an error code", handle);
        if (json == nullptr) ++tally.nullJson;  // a rendering or copy that found no memory
    }
    ::CoTaskMemFree(message);
    ::CoTaskMemFree(text);
    ::CoTaskMemFree(json);
}

// One call of an export of each kind in turn: values of several kinds, a failure (the library
// throws inside), and a call whose text arguments are converted. The exports that ask the
// system (a token, a process) are the slow ones under Wine and come less often.
std::uint64_t Call(unsigned long long turn) {
    const auto self = static_cast<std::int32_t>(::GetCurrentProcessId());
    if (turn % 600 == 0) return dll.getProcess(self);  // a record
    switch (turn % 10) {
        case 0: return dll.isRunningWithElevatedPermissions();  // a boolean
        case 1: return dll.getProcessPriority(self);            // a priority class
        case 2:
        case 3:
        case 4:
        case 5: return dll.getChildProcessExitCode(-7);  // no such child: an error
        default: return dll.setOperatingSystemUserHomeDirectory("someone", "C:\\Users\\someone");  // no value
    }
}

void FillHeap() {
    for (std::size_t size = std::size_t{1} << 28; size >= 16 && blockCount < maxBlocks;) {
        void* memory = std::malloc(size);
        if (memory == nullptr) {
            size /= 2;
            continue;
        }
        blocks[blockCount++] = {memory, size};
    }
}

void GiveBack(std::size_t bytes) {
    std::size_t given = 0;
    for (std::size_t i = 0; i < blockCount && given < bytes; ++i) {
        if (blocks[i].memory == nullptr || blocks[i].size > bytes - given) continue;
        std::free(blocks[i].memory);
        given += blocks[i].size;
        blocks[i].memory = nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t giveBack = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4) << 20;
    HMODULE module = ::LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (module == nullptr) {
        std::printf("LoadLibrary failed: %lu\n", ::GetLastError());
        return 2;
    }
#define KDWB_EXPORT(name) \
    dll.name = reinterpret_cast<decltype(dll.name)>(reinterpret_cast<void*>(::GetProcAddress(module, #name)));
#include "export_list.h"
#undef KDWB_EXPORT
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // printing must not need a buffer from the heap

    FillHeap();
    std::size_t filled = 0;
    for (std::size_t i = 0; i < blockCount; ++i) filled += blocks[i].size;
    std::printf("heap filled: %zu MB in %zu blocks; giving back %zu MB\n", filled >> 20, blockCount, giveBack >> 20);
    GiveBack(giveBack);

    // Results kept until calls find no memory for theirs, then deleted; three times over, so
    // that memory comes back and runs out again.
    unsigned long long turn = 0;
    unsigned long long held = 0;
    for (int round = 0; round < 3; ++round) {
        const ULONGLONG start = ::GetTickCount64();
        unsigned long long noResultBefore = tally.noResult;
        while (liveCount < maxLive && tally.noResult - noResultBefore < 1000) {
            const std::uint64_t handle = Call(turn++);
            Read(handle);
            if (handle != KDWB_NO_RESULT) live[liveCount++] = handle;
        }
        std::printf("round %d: %zu results held when calls found no memory (%llu ms)\n", round, liveCount,
                    static_cast<unsigned long long>(::GetTickCount64() - start));
        held += liveCount;
        for (std::size_t i = 0; i < liveCount; ++i) {
            dll.deleteResult(live[i]);
            if (dll.resultExists(live[i]) != 0) Violation("a deleted result exists", live[i]);
        }
        liveCount = 0;
    }
    // Once the burst is gone, the library works again.
    unsigned long long recovered = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t handle = Call(turn++);
        Read(handle);
        if (handle != KDWB_NO_RESULT) ++recovered;
        dll.deleteResult(handle);
    }

    std::printf(
        "calls %llu: values %llu, errors %llu, KDWB_NO_RESULT %llu; NULL messages %llu, JSON %llu; "
        "recovered %llu of 1000; violations %llu\n",
        tally.calls, tally.values, tally.errors, tally.noResult, tally.nullMessages, tally.nullJson, recovered,
        tally.violations);
    // With nothing given back no result may ever be made, and none is there to give memory back.
    const bool passed = tally.noResult > 0 && tally.violations == 0 && (held == 0 || recovered > 0);
    std::printf(passed ? "host alive, KDWB_NO_RESULT seen\n" : "FAILED\n");
    return passed ? 0 : 1;
}
