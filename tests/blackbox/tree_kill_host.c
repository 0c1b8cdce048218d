/* A host inside the tree that it kills. Built without a console, so that Wine gives it no console
   host of its own. Commands:
     own EVENT            start the helpers "tree 2 60000" and "spawn 2 60000", wait until the
                          named event EVENT is set, then killProcess of its own id
     parent EVENT         start the helper "sleep 60000", then "sub EVENT ID" with its own id, then
                          the helper "sleep 60000" again; then sleep 60000
     sub EVENT PARENT     start the helper "spawn 1 60000", wait for EVENT, then killProcess of
                          PARENT
   The killProcess call is expected never to return: a host whose call returns exits with 3 when
   it stored an error and 4 when not. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#include "korvanel_daemon_windows_bridge.h"

static const wchar_t libraryName[] = L"Korvanel-Daemon-Windows-Bridge.dll";

/* Starts the program `name` beside this one with `arguments`; exits with 90 when it cannot. */
static void Start(const wchar_t* name, const wchar_t* arguments) {
    wchar_t path[MAX_PATH];
    wchar_t commandLine[2 * MAX_PATH];
    wchar_t* slash;
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION process;
    if (GetModuleFileNameW(NULL, path, MAX_PATH) == 0) ExitProcess(90);
    slash = wcsrchr(path, L'\\');
    if (slash == NULL) ExitProcess(90);
    swprintf(slash + 1, MAX_PATH - (size_t)(slash + 1 - path), L"%ls", name);
    swprintf(commandLine, 2 * MAX_PATH, L"\"%ls\" %ls", path, arguments);
    if (!CreateProcessW(path, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) ExitProcess(90);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

static void WaitForEvent(const wchar_t* name) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (event == NULL) ExitProcess(91);
    WaitForSingleObject(event, INFINITE);
    CloseHandle(event);
}

/* killProcess of `id`; returns only when the call does. */
static int Kill(int32_t id) {
    HMODULE library = LoadLibraryW(libraryName);
    uint64_t (*killProcessById)(int32_t);
    int32_t (*isError)(uint64_t);
    uint64_t result;
    if (library == NULL) return 92;
    killProcessById = (uint64_t(*)(int32_t))(void*)GetProcAddress(library, "killProcess");
    isError = (int32_t(*)(uint64_t))(void*)GetProcAddress(library, "resultIsError");
    if (killProcessById == NULL || isError == NULL) return 92;
    result = killProcessById(id);
    return isError(result) ? 3 : 4;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show) {
    int count = __argc;
    wchar_t** argv = __wargv;
    wchar_t arguments[MAX_PATH];
    (void)instance, (void)previous, (void)commandLine, (void)show;
    if (argv == NULL || count < 3) return 93;
    if (wcscmp(argv[1], L"own") == 0) {
        Start(L"kdwb_helper.exe", L"tree 2 60000");
        Start(L"kdwb_helper.exe", L"spawn 2 60000");
        WaitForEvent(argv[2]);
        return Kill((int32_t)GetCurrentProcessId());
    }
    if (wcscmp(argv[1], L"parent") == 0) {
        Start(L"kdwb_helper.exe", L"sleep 60000");
        swprintf(arguments, MAX_PATH, L"sub %ls %lu", argv[2], (unsigned long)GetCurrentProcessId());
        Start(L"tree_kill_host.exe", arguments);
        Start(L"kdwb_helper.exe", L"sleep 60000");
        Sleep(60000);
        return 5;
    }
    if (wcscmp(argv[1], L"sub") == 0 && count >= 4) {
        Start(L"kdwb_helper.exe", L"spawn 1 60000");
        WaitForEvent(argv[2]);
        return Kill((int32_t)wcstoul(argv[3], NULL, 10));
    }
    return 93;
}
