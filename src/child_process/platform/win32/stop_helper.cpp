#include "child_process/platform/win32/stop_helper.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include "win32/process_times.h"
#include "win32/scoped_handle.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

using Bridge::Win32::ScopedHandle;

[[noreturn]] void Leave(HelperStep step, DWORD error = ERROR_SUCCESS) noexcept {
    ::ExitProcess(HelperExitCode(step, error));
}

[[noreturn]] void LeaveWithLastError(HelperStep step) noexcept { Leave(step, ::GetLastError()); }

// What the library passes: the child's id, its creation time, the event (CTRL_C_EVENT or
// CTRL_BREAK_EVENT) and the host's id, in decimal, separated by spaces.
struct Arguments {
    DWORD child = 0;
    std::uint64_t created = 0;
    DWORD event = 0;
    DWORD host = 0;
};

// One decimal number and the spaces before it; false when there is none or it exceeds `most`.
bool ReadNumber(const wchar_t*& text, std::uint64_t most, std::uint64_t& number) noexcept {
    while (*text == L' ') ++text;
    if (*text < L'0' || *text > L'9') return false;
    number = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        const auto digit = static_cast<std::uint64_t>(*text - L'0');
        if (digit > most || number > (most - digit) / 10) return false;
        number = number * 10 + digit;
    }
    return true;
}

std::optional<Arguments> Parse(const wchar_t* text) noexcept {
    if (text == nullptr) return std::nullopt;
    std::uint64_t child = 0, created = 0, event = 0, host = 0;
    constexpr std::uint64_t anyId = 0xFFFFFFFF;
    if (!ReadNumber(text, anyId, child) || !ReadNumber(text, UINT64_MAX, created) ||
        !ReadNumber(text, CTRL_BREAK_EVENT, event) || !ReadNumber(text, anyId, host)) {
        return std::nullopt;
    }
    while (*text == L' ') ++text;
    if (*text != L'\0') return std::nullopt;
    return Arguments{static_cast<DWORD>(child), created, static_cast<DWORD>(event), static_cast<DWORD>(host)};
}

bool RunsInSystemRundll32() noexcept {
    constexpr wchar_t name[] = L"\\rundll32.exe";
    wchar_t expected[MAX_PATH + 16];
    const UINT directory = ::GetSystemDirectoryW(expected, MAX_PATH);
    if (directory == 0 || directory >= MAX_PATH) return false;
    std::copy(std::begin(name), std::end(name), expected + directory);
    wchar_t own[MAX_PATH + 16];
    const DWORD length = ::GetModuleFileNameW(nullptr, own, MAX_PATH + 16);
    if (length == 0 || length >= MAX_PATH + 16) return false;  // longer than the system's own path
    return ::CompareStringOrdinal(own, -1, expected, -1, TRUE) == CSTR_EQUAL;
}

// The functions of user32, which this DLL does not import (a host that never asks for them
// should not connect to a window station); rundll32, a windowed program, has it loaded.
struct WindowCalls {
    decltype(&::EnumWindows) enumerate = nullptr;
    decltype(&::GetWindowThreadProcessId) owner = nullptr;
    decltype(&::PostMessageW) post = nullptr;
    DWORD process = 0;
};

template <class Function>
Function Find(HMODULE module, const char* name) noexcept {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

BOOL CALLBACK CloseIfOwned(HWND window, LPARAM parameter) {
    const auto& calls = *reinterpret_cast<const WindowCalls*>(parameter);
    DWORD owner = 0;
    // Posted, not sent: a child that does not answer cannot hold the helper up.
    if (calls.owner(window, &owner) != 0 && owner == calls.process) calls.post(window, WM_CLOSE, 0, 0);
    return TRUE;
}

// A close message to every top-level window of the process on this desktop (the host's, which
// the child shares unless it runs under a logon of its own). A process without windows, or a
// desktop that cannot be enumerated, leaves nothing to ask.
void CloseWindowsOf(DWORD process) noexcept {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) user32 = ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return;
    WindowCalls calls;
    calls.enumerate = Find<decltype(&::EnumWindows)>(user32, "EnumWindows");
    calls.owner = Find<decltype(&::GetWindowThreadProcessId)>(user32, "GetWindowThreadProcessId");
    calls.post = Find<decltype(&::PostMessageW)>(user32, "PostMessageW");
    calls.process = process;
    if (calls.enumerate == nullptr || calls.owner == nullptr || calls.post == nullptr) return;
    calls.enumerate(CloseIfOwned, reinterpret_cast<LPARAM>(&calls));
}

// Whether `process` is attached to this process's console.
bool OnThisConsole(DWORD process) noexcept {
    DWORD capacity = 64;
    for (;;) {
        const std::unique_ptr<DWORD[]> list(new (std::nothrow) DWORD[capacity]);
        if (!list) Leave(HelperStep::ProcessList, ERROR_NOT_ENOUGH_MEMORY);
        const DWORD count = ::GetConsoleProcessList(list.get(), capacity);
        if (count == 0) LeaveWithLastError(HelperStep::ProcessList);
        if (count <= capacity) return std::find(list.get(), list.get() + count, process) != list.get() + count;
        capacity = count + 16;  // more joined meanwhile: ask again with room for them
    }
}

// The helper's own answer to any event: handled, so that it lives to report.
BOOL WINAPI Swallow(DWORD) { return TRUE; }

}  // namespace

void RunStopHelper(const wchar_t* text) noexcept {
    if (!RunsInSystemRundll32()) return;
    const auto arguments = Parse(text);
    if (!arguments) Leave(HelperStep::Arguments, ERROR_INVALID_PARAMETER);

    // Held until this process ends: the id cannot pass to another process meanwhile, and the
    // creation time says it still names the library's child.
    const ScopedHandle child(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, arguments->child));
    if (!child) LeaveWithLastError(HelperStep::OpenChild);
    if (Bridge::Win32::CreationTimeOf(child.Get()) != arguments->created) Leave(HelperStep::NotTheChild);
    const auto ended = [&] { return ::WaitForSingleObject(child.Get(), 0) == WAIT_OBJECT_0; };
    if (ended()) Leave(HelperStep::Ended);

    CloseWindowsOf(arguments->child);

    // rundll32 has no console; should it have been given one, it goes.
    ::FreeConsole();
    if (!::AttachConsole(arguments->child)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_HANDLE) Leave(HelperStep::NoConsole);
        if (ended()) Leave(HelperStep::Ended);
        Leave(HelperStep::Attach, error);
    }
    // Ctrl+C is ignored here, and the handler takes any other event: the helper is on the console
    // (and, for Ctrl+Break, may share the group id) it signals.
    if (!::SetConsoleCtrlHandler(nullptr, TRUE) || !::SetConsoleCtrlHandler(Swallow, TRUE)) {
        LeaveWithLastError(HelperStep::Ignore);
    }
    // A child may have attached itself to the host's console (as a windowed program does to print
    // to its parent's); an event there would reach the host.
    if (OnThisConsole(arguments->host)) Leave(HelperStep::SharedWithHost);
    // Ctrl+C cannot be limited to a group: group 0 is every process of the console. A group leader
    // has Ctrl+C disabled, so it gets Ctrl+Break, to its own group (whose id is its process id).
    const DWORD group = arguments->event == CTRL_BREAK_EVENT ? arguments->child : 0;
    if (!::GenerateConsoleCtrlEvent(arguments->event, group)) LeaveWithLastError(HelperStep::Signal);
    Leave(HelperStep::Asked);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
