#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "text.h"

// A helper child started by a test; killed and reaped when the test is done with it.
class HelperProcess {
public:
    // Starts kdwb_helper.exe with `arguments` in `workingDirectory` (the test's own when empty).
    explicit HelperProcess(const std::wstring& arguments, const std::wstring& workingDirectory = L"");
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    DWORD Id() const { return id_; }
    HANDLE Handle() const { return process_; }
    // True when it ends within `milliseconds`.
    bool WaitForExit(DWORD milliseconds) const;

    static std::wstring Path();
    static std::wstring Directory();

private:
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};

// Kills and waits for an arbitrary process by id (a helper's descendant); quiet when it is gone.
void KillById(DWORD id);

// A process followed through one handle, opened while it runs (a helper's descendant, before an
// operation that should end it). Waiting on the handle cannot meet a new process that has
// received the ended one's id, which an id looked up again after the end could.
class HeldProcess {
public:
    // Opens the process with `id` for waiting; a process that is already gone reads as ended.
    explicit HeldProcess(DWORD id);
    ~HeldProcess();
    HeldProcess(HeldProcess&& other) noexcept;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    HeldProcess& operator=(HeldProcess&&) = delete;

    DWORD Id() const { return id_; }
    // True when it ends within `milliseconds` (or had ended before it was held).
    bool WaitForExit(DWORD milliseconds) const;

private:
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};
// Each of `ids` held at once.
std::vector<HeldProcess> Hold(const std::vector<DWORD>& ids);
// The creation time of the process with `id`; none when it cannot be opened. Wine lists a process
// that is still starting with a creation time far in the future until its start completes.
std::optional<ULONGLONG> CreatedAt(DWORD id);
// Whether the process with `id` has finished starting (or is gone): Wine gives a process its
// creation time only as its start completes. Wine's server crashes when a process is terminated
// in the first moments of its start, and every process of the prefix, the test program included,
// then ends with code 0; so a test waits for this before it kills, or has the library kill, a
// process that it did not start itself (a helper's descendant). One that CreateProcess has
// returned has finished starting.
bool FinishedStarting(DWORD id);
// The ids of the running processes that record `parent` as their parent and are not older than
// it, from a process snapshot, once there are at least `count` of them (a helper starts its
// children a moment after it starts) and every one has finished starting, or 10 s have passed.
std::vector<DWORD> ChildrenOf(DWORD parent, std::size_t count = 0);
// The helper's path in UTF-16, as the library's core takes text (the tests of the Win32 layer).
std::u16string HelperPath();
