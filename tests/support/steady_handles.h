#pragma once

// Leak checks with the handle census.
//
// The thread library of this build (mingw-w64's winpthreads) makes a kernel event for a mutex the
// first time a thread has to wait for it, and keeps it for the mutex's life. For a process-wide
// mutex (of the thread library itself, the child registry, the callback lists, the start lock,
// the result registry's shards) that is the life of the process: no leak, but it is born at
// whatever moment two threads first meet on that lock, which no warm-up can fix (a guard held for
// a moment only can go through tens of thousands of calls from many threads without a wait, and
// then wait in the counted run). A leak check therefore counts every handle but these: unnamed
// synchronization (auto-reset) events, which only locks make here. Everything the library holds
// for a child (its process, its threads, its pipes) and every other kind of handle is counted.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "handle_census.h"
#include "wait_until.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// An ntdll query of the shape (handle, information class, buffer, size, length returned), such
// as NtQueryObject and NtQueryEvent; null where ntdll lacks it.
using NtQuery = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
inline NtQuery NtdllQuery(const char* name) {
    return reinterpret_cast<NtQuery>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

// True for an unnamed auto-reset event: what the thread library makes for a lock.
inline bool IsLockEvent(HANDLE handle) {
    static const NtQuery queryObject = NtdllQuery("NtQueryObject");
    static const NtQuery queryEvent = NtdllQuery("NtQueryEvent");
    constexpr int objectNameInformation = 1, eventBasicInformation = 0, synchronizationEvent = 1;
    struct {
        int type;  // EVENT_TYPE
        LONG state;
    } event{};
    ULONG length = 0;
    // Only events answer this query; a handle of any other kind fails it.
    if (queryEvent == nullptr || queryEvent(handle, eventBasicInformation, &event, sizeof event, &length) < 0)
        return false;
    if (event.type != synchronizationEvent) return false;
    alignas(8) unsigned char name[1024];
    if (queryObject == nullptr || queryObject(handle, objectNameInformation, name, sizeof name, &length) < 0)
        return false;
    const auto* text = reinterpret_cast<const USHORT*>(name);  // UNICODE_STRING: its Length first
    return text[0] == 0;
}

// The handles of this process that a leak check counts: all but the lock events.
inline std::size_t CountCheckedHandles() {
    std::size_t count = 0;
    for (HANDLE handle : OwnHandles()) {
        if (!IsLockEvent(handle)) ++count;
    }
    return count;
}

// The handles that a leak check counts, by value.
inline std::vector<HANDLE> CheckedHandles() {
    std::vector<HANDLE> checked;
    for (HANDLE handle : OwnHandles()) {
        if (!IsLockEvent(handle)) checked.push_back(handle);
    }
    return checked;
}

// The checked count once it stops moving: threads that let go of the last records of a test are
// still ending a moment after it.
inline std::size_t SteadyHandleCount() {
    std::size_t count = 0;
    int same = -1;  // the first count has nothing to equal
    WaitUntil(
        [&] {
            const std::size_t now = CountCheckedHandles();
            same = same >= 0 && now == count ? same + 1 : 0;
            count = now;
            return same >= 4;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50));
    return count;
}

// True for a handle of a process or thread that has ended.
inline bool IsEndedProcessOrThread(HANDLE handle) {
    if (::GetProcessId(handle) == 0 && ::GetThreadId(handle) == 0) return false;
    return ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

// The kind of object behind a handle ("File", "Section", "Event" ...), empty when unreadable.
inline std::string KindOf(HANDLE handle) {
    static const NtQuery queryObject = NtdllQuery("NtQueryObject");
    constexpr int objectTypeInformation = 2;
    alignas(8) unsigned char information[1024];
    ULONG length = 0;
    if (queryObject == nullptr ||
        queryObject(handle, objectTypeInformation, information, sizeof information, &length) < 0) {
        return {};
    }
    struct Text {
        USHORT length, capacity;
        const wchar_t* buffer;
    };
    const auto* name = reinterpret_cast<const Text*>(information);  // the type name comes first
    std::string kind;
    for (USHORT i = 0; name->buffer != nullptr && i < name->length / 2; ++i)
        kind.push_back(static_cast<char>(name->buffer[i]));
    return kind;
}

// The leak check of a run in which Wine refused `refusedStarts` starts ("Internal error" under
// load, each tried again): empty when the steady count is back at `countBefore`, or above it by no
// more than two a refusal. A refused start can leave up to two handles more that the library does
// not hold (Wine's own leftovers of the failed creation, or what the thread library makes the
// first time a rare path waits); the bound keeps the check a leak check. Otherwise a text
// that says what is left, with the kinds of the new handles (not in `before`, a CheckedHandles()
// list), so that a failure shows what to look for.
inline std::string HandlesLeftBeyondRefusedStarts(std::size_t countBefore, const std::vector<HANDLE>& before,
                                                  std::size_t refusedStarts) {
    const std::size_t countAfter = SteadyHandleCount();
    std::string kinds;
    for (HANDLE handle : CheckedHandles()) {
        if (std::find(before.begin(), before.end(), handle) != before.end()) continue;
        kinds += " " + KindOf(handle) + (IsEndedProcessOrThread(handle) ? " (ended)" : "");
    }
    if (countAfter > countBefore)
        std::printf("after %zu refused starts, new handles:%s\n", refusedStarts, kinds.c_str());
    if (countAfter <= countBefore + 2 * refusedStarts) return {};
    return std::to_string(countAfter - countBefore) + " handles more than before after " +
           std::to_string(refusedStarts) + " refused starts; new handles:" + kinds;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
