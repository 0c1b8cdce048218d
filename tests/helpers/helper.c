/* A child program for the tests, built for the GUI subsystem so that Wine gives it no console
   host of its own. Commands:
     sleep MS            sleep, then exit 0
     exit CODE           exit at once with CODE
     tree DEPTH MS       start "tree DEPTH-1 MS" (when DEPTH > 0), then sleep MS
     spawn COUNT MS      start COUNT children "sleep MS", then sleep MS  */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static void StartSelf(const wchar_t* arguments) {
    wchar_t path[MAX_PATH];
    wchar_t commandLine[MAX_PATH + 64];
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION process;
    GetModuleFileNameW(NULL, path, MAX_PATH);
    swprintf(commandLine, MAX_PATH + 64, L"\"%ls\" %ls", path, arguments);
    if (!CreateProcessW(path, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) ExitProcess(90);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    (void)instance, (void)previous, (void)commandLine, (void)show;
    if (argv == NULL || count < 3) return 91;
    if (wcscmp(argv[1], L"sleep") == 0) {
        Sleep((DWORD)_wtoi(argv[2]));
    } else if (wcscmp(argv[1], L"exit") == 0) {
        return _wtoi(argv[2]);
    } else if (wcscmp(argv[1], L"tree") == 0 && count >= 4) {
        int depth = _wtoi(argv[2]);
        if (depth > 0) {
            wchar_t arguments[64];
            swprintf(arguments, 64, L"tree %d %ls", depth - 1, argv[3]);
            StartSelf(arguments);
        }
        Sleep((DWORD)_wtoi(argv[3]));
    } else if (wcscmp(argv[1], L"spawn") == 0 && count >= 4) {
        int children = _wtoi(argv[2]);
        wchar_t arguments[64];
        swprintf(arguments, 64, L"sleep %ls", argv[3]);
        for (int i = 0; i < children; ++i) StartSelf(arguments);
        Sleep((DWORD)_wtoi(argv[3]));
    } else {
        return 92;
    }
    return 0;
}
