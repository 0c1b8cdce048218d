#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "korvanel_daemon_windows_bridge.h"
#include "outcome_type.h"

// The DLL loaded as a host loads it, its exports found by name. The header's declarations give
// the exact types that each pointer must have.
struct Library {
    HMODULE module = nullptr;
#define KDWB_EXPORT(name) decltype(&::name) name = nullptr;
#include "export_list.h"
#undef KDWB_EXPORT
};

// Loaded once by main, before any test runs.
const Library& Dll();

// The handles of the first two calls after loading.
extern std::uint64_t firstHandle;
extern std::uint64_t secondHandle;

// Text out, taken over and freed with CoTaskMemFree; "<null>" for a null pointer.
std::string TakeText(char* text);

// The system's text for a Win32 error code as the library words a system failure: without its
// line break and closing full stop, in the ANSI code page; "System error N" where it has none.
std::string SystemText(DWORD code);

// Result `handle` read through the DLL's exports, and deleted.
Korvanel::Daemon::Windows::Bridge::Testing::Outcome Take(std::uint64_t handle);

// Whether `outcome` is a start that Wine refused for no reason of the caller's: under load, after
// some hundreds of starts in one session, its CreateProcess now and then fails with "Internal
// error" ("Cannot start PROGRAM: Internal error").
inline bool WineRefusedTheStart(const Korvanel::Daemon::Windows::Bridge::Testing::Outcome& outcome) {
    return outcome.error && std::string_view(outcome.message).ends_with(": Internal error");
}

// The outcome of a start, `start` being the call that returns its result's handle: made again, as
// a host would, at most twice while Wine refuses it.
template <class Start>
Korvanel::Daemon::Windows::Bridge::Testing::Outcome TakeStart(Start&& start) {
    auto outcome = Take(start());
    for (int again = 0; again < 2 && WineRefusedTheStart(outcome); ++again) outcome = Take(start());
    return outcome;
}
