/* A child program for the tests, built for the GUI subsystem so that Wine gives it no console
   host of its own. Commands:
     sleep MS            sleep, then exit 0
     exit CODE           exit at once with CODE
     tree DEPTH MS       start "tree DEPTH-1 MS" (when DEPTH > 0), then sleep MS
     spawn COUNT MS      start COUNT children "sleep MS", then sleep MS
     branches MS N...    start N[0] children "branches MS N[1]...", then sleep MS
     churn COUNT MS LIFE COUNT threads each start a thread that lives MS ms every 2*MS ms, for
                         LIFE ms; MS 0 starts threads that end at once, back to back
     signal DEPTH NAME MS  start "signal DEPTH-1 NAME MS" (when DEPTH > 0), else wait until the
                         named event NAME is set and start "sleep MS"; then sleep MS
   and, each after reading one line ("go") from standard input:
     report              write the current directory and the command line to standard output
     script              write a fixed mix of line breaks to both streams
     lines COUNT LENGTH  write COUNT numbered lines of LENGTH bytes with their LF
     grandchild MS       start "late MS" sharing the output streams, write "parent", end
     chatter COUNT MS [LIFE]  start "drip MS" sharing the output streams, write COUNT lines "own"
                         (spread over LIFE ms), end
     burst SIZE MS       write "parent", start "block SIZE" sharing the output streams, sleep MS, end
     repeat COUNT HEX    write the bytes HEX stands for COUNT times, with no line break
   and without waiting:
     first CODE          write "first" to both streams at once, then exit with CODE
     environment         write every variable of its environment block, one a line, in UTF-8
     job                 write its priority class and its job's limits: "priority P job J queried Q
                         flags F memory M processes N"
     job-host MS         load the library beside it, start "tree 1 MS" through it with killOnHostExit,
                         write "child ID", then sleep MS
     late MS             sleep MS, then write "late"
     block SIZE          write SIZE bytes in one write: lines of 1,000 bytes, "block" and spaces
     drip MS             for MS ms: write "drip" and the performance counter, sleep 1 ms
     echo-input COUNT    COUNT times: read up to LF, write the bytes read in hexadecimal
     utf8-echo TEXT...   write its arguments in UTF-8, then read up to LF and write those bytes back
     ansi-echo TEXT...   write its current directory, its own path and its arguments, a line each
                         in the ANSI code page, then read up to LF and write those bytes back
     stamps COUNT        after "go", COUNT times: write the performance counter, sleep 2 ms
     drain               read standard input until it ends, writing nothing
   and, built for the console subsystem (kdwb_console_helper.exe), whose console is its own:
     console-stop CODE EVENT [MS]  on a console control event exit with CODE; set the named
                                event EVENT once the handler is in place, then sleep MS (60 s)
                                and exit 0
     console-ignore EVENT       take every console control event and go on; set EVENT, sleep 60 s
     window CODE EVENT          ignore Ctrl+C, show a top-level window and set EVENT; exit with
                                CODE once the window is closed, or with 96 when none can be made
                                (no display) */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static void Write(DWORD stream, const char* bytes, DWORD size) {
    DWORD written = 0;
    WriteFile(GetStdHandle(stream), bytes, size, &written, NULL);
}

static void WriteText(DWORD stream, const char* text) { Write(stream, text, (DWORD)strlen(text)); }

/* Reads up to and including LF; returns the byte count. */
static int ReadLine(char* line, int capacity) {
    int size = 0;
    DWORD read = 0;
    while (size < capacity && ReadFile(GetStdHandle(STD_INPUT_HANDLE), line + size, 1, &read, NULL) && read == 1) {
        if (line[size++] == '\n') break;
    }
    return size;
}

static void WaitForGo(void) {
    char line[64];
    ReadLine(line, sizeof line);
}

/* Starts this program again with `arguments`; `shareOutput` hands it this process's output
   streams, which it then holds open after this process ends. */
static void StartSelf(const wchar_t* arguments, BOOL shareOutput) {
    wchar_t path[MAX_PATH];
    wchar_t commandLine[MAX_PATH + 64];
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION process;
    GetModuleFileNameW(NULL, path, MAX_PATH);
    swprintf(commandLine, MAX_PATH + 64, L"\"%ls\" %ls", path, arguments);
    if (shareOutput) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    if (!CreateProcessW(path, commandLine, NULL, NULL, shareOutput, 0, NULL, NULL, &startup, &process)) ExitProcess(90);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

/* Writes `text` in `codePage` and a line feed; 0 when the text does not fit. */
static int WriteLineIn(UINT codePage, const wchar_t* text) {
    char bytes[1024];
    int written = WideCharToMultiByte(codePage, 0, text, -1, bytes, (int)sizeof bytes - 1, NULL, NULL);
    if (written <= 0) return 0;
    bytes[written - 1] = '\n';
    Write(STD_OUTPUT_HANDLE, bytes, (DWORD)written);
    return 1;
}

/* Writes the `count` arguments joined by spaces in `codePage`, then reads up to LF and writes
   those bytes back; the exit code. */
static int EchoArguments(UINT codePage, wchar_t** arguments, int count) {
    wchar_t text[512] = L"";
    char line[256];
    int size;
    for (int i = 0; i < count; ++i) {
        if (wcslen(text) + wcslen(arguments[i]) + 2 > sizeof text / sizeof text[0]) return 94;
        if (i > 0) wcscat(text, L" ");
        wcscat(text, arguments[i]);
    }
    if (!WriteLineIn(codePage, text)) return 94;
    size = ReadLine(line, sizeof line);
    Write(STD_OUTPUT_HANDLE, line, (DWORD)size);
    return 0;
}

static DWORD WINAPI Pause(LPVOID milliseconds) {
    Sleep((DWORD)(ULONG_PTR)milliseconds);
    return 0;
}

/* Starts a short-lived thread every 2*MS ms (back to back for 0) until the process ends. */
static DWORD WINAPI Churn(LPVOID milliseconds) {
    DWORD life = (DWORD)(ULONG_PTR)milliseconds;
    for (;;) {
        HANDLE thread = CreateThread(NULL, 0, Pause, milliseconds, 0, NULL);
        if (thread != NULL) CloseHandle(thread);
        Sleep(life == 0 ? 0 : 2 * life);
    }
    return 0;
}

static int stopCode;

static BOOL WINAPI ExitOnEvent(DWORD event) {
    (void)event;
    ExitProcess((UINT)stopCode);
    return TRUE;
}

static BOOL WINAPI TakeEvent(DWORD event) {
    (void)event;
    return TRUE;
}

/* Installs `handler`, tells the test through the named event, and waits to be stopped. */
static int AwaitConsoleEvent(PHANDLER_ROUTINE handler, const wchar_t* ready, DWORD life) {
    HANDLE event;
    if (!SetConsoleCtrlHandler(handler, TRUE)) return 95;
    event = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready);
    if (event == NULL || !SetEvent(event)) return 94;
    CloseHandle(event);
    Sleep(life);
    return 0;
}

#ifdef KDWB_CONSOLE_HELPER
static LRESULT CALLBACK QuitOnDestroy(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(stopCode);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

static int ShowWindowUntilClosed(const wchar_t* ready) {
    WNDCLASSW windowClass = {0};
    HWND window;
    HANDLE event;
    MSG message;
    SetConsoleCtrlHandler(NULL, TRUE);
    windowClass.lpfnWndProc = QuitOnDestroy;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = L"kdwb_helper_window";
    if (!RegisterClassW(&windowClass)) return 96;
    window = CreateWindowExW(0, windowClass.lpszClassName, L"kdwb helper", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, NULL,
                             NULL, windowClass.hInstance, NULL);
    if (window == NULL) return 96;
    event = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready);
    if (event == NULL || !SetEvent(event)) return 94;
    CloseHandle(event);
    while (GetMessageW(&message, NULL, 0, 0) > 0) DispatchMessageW(&message);
    return (int)message.wParam;
}
#endif

/* Loads the library from this program's directory, starts "tree 1 MS" through it with
   killOnHostExit, writes "child ID" and sleeps MS. */
static int JobHost(DWORD milliseconds) {
    typedef unsigned long long (*Spawn)(const char*, const char*, const char*, const char*, const char*, const char*,
                                        void*, void*, void*);
    typedef int (*AsInteger)(unsigned long long);
    typedef int (*IsError)(unsigned long long);
    wchar_t path[MAX_PATH];
    char program[MAX_PATH];
    char arguments[64];
    char line[64];
    HMODULE library = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    Spawn spawn;
    unsigned long long handle;
    if (library == NULL) return 95;
    spawn = (Spawn)(void*)GetProcAddress(library, "spawnChildProcessWithOptions");
    if (spawn == NULL) return 96;
    GetModuleFileNameW(NULL, path, MAX_PATH);
    WideCharToMultiByte(CP_ACP, 0, path, -1, program, MAX_PATH, NULL, NULL);
    snprintf(arguments, sizeof arguments, "tree 1 %lu", milliseconds);
    handle = spawn(program, arguments, NULL, NULL, NULL, "{\"killOnHostExit\":true}", NULL, NULL, NULL);
    if (((IsError)(void*)GetProcAddress(library, "resultIsError"))(handle)) return 97;
    snprintf(line, sizeof line, "child %d\n",
             ((AsInteger)(void*)GetProcAddress(library, "getResultValueAsInteger"))(handle));
    WriteText(STD_OUTPUT_HANDLE, line);
    Sleep(milliseconds);
    return 0;
}

static int Run(int count, wchar_t** argv) {
    if (argv == NULL || count < 2) return 91;
    if (wcscmp(argv[1], L"report") == 0) {
        char text[2 * MAX_PATH + 64];
        wchar_t directory[MAX_PATH];
        WaitForGo();
        GetCurrentDirectoryW(MAX_PATH, directory);
        snprintf(text, sizeof text, "%ls\n%ls\n", directory, GetCommandLineW());
        WriteText(STD_OUTPUT_HANDLE, text);
        return 0;
    }
    if (wcscmp(argv[1], L"script") == 0) {
        static const char out[] = "a\nb\r\nc\r\rd\n\nlast";
        static const char err[] = "e1\ne2\r\n";
        WaitForGo();
        Write(STD_OUTPUT_HANDLE, out, sizeof out - 1);
        Write(STD_ERROR_HANDLE, err, sizeof err - 1);
        return 0;
    }
    if (wcscmp(argv[1], L"environment") == 0) {
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* at = block; at != NULL && *at != 0; at += wcslen(at) + 1) {
            char line[4096];
            int size = WideCharToMultiByte(CP_UTF8, 0, at, -1, line, (int)sizeof line - 1, NULL, NULL);
            if (size <= 0) continue;
            line[size - 1] = '\n';
            Write(STD_OUTPUT_HANDLE, line, (DWORD)size);
        }
        FreeEnvironmentStringsW(block);
        return 0;
    }
    if (wcscmp(argv[1], L"job") == 0) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        BOOL inJob = FALSE;
        BOOL queried;
        char text[256];
        memset(&limits, 0, sizeof limits);
        IsProcessInJob(GetCurrentProcess(), NULL, &inJob);
        queried = QueryInformationJobObject(NULL, JobObjectExtendedLimitInformation, &limits, sizeof limits, NULL);
        snprintf(text, sizeof text, "priority %lu job %d queried %d flags %lx memory %llu processes %lu\n",
                 GetPriorityClass(GetCurrentProcess()), inJob, queried,
                 (unsigned long)limits.BasicLimitInformation.LimitFlags, (unsigned long long)limits.JobMemoryLimit,
                 (unsigned long)limits.BasicLimitInformation.ActiveProcessLimit);
        WriteText(STD_OUTPUT_HANDLE, text);
        return 0;
    }
    if (wcscmp(argv[1], L"drain") == 0) {
        static char block[65536];
        DWORD read = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), block, sizeof block, &read, NULL) && read > 0) {}
        return 0;
    }
    if (count < 3) return 91;
    if (wcscmp(argv[1], L"console-ignore") == 0) return AwaitConsoleEvent(TakeEvent, argv[2], 60000);
#ifdef KDWB_CONSOLE_HELPER
    if (wcscmp(argv[1], L"window") == 0 && count >= 4) {
        stopCode = _wtoi(argv[2]);
        return ShowWindowUntilClosed(argv[3]);
    }
#endif
    if (wcscmp(argv[1], L"console-stop") == 0 && count >= 4) {
        stopCode = _wtoi(argv[2]);
        return AwaitConsoleEvent(ExitOnEvent, argv[3], count >= 5 ? (DWORD)_wtoi(argv[4]) : 60000);
    }
    if (wcscmp(argv[1], L"first") == 0) {
        WriteText(STD_OUTPUT_HANDLE, "first\n");
        WriteText(STD_ERROR_HANDLE, "first\n");
        return _wtoi(argv[2]);
    }
    if (wcscmp(argv[1], L"job-host") == 0) return JobHost((DWORD)_wtoi(argv[2]));
    if (wcscmp(argv[1], L"lines") == 0 && count >= 4) {
        int lines = _wtoi(argv[2]);
        int length = _wtoi(argv[3]);
        static char chunk[65536];
        int used = 0;
        WaitForGo();
        for (int i = 0; i < lines; ++i) {
            if (used + length > (int)sizeof chunk) {
                Write(STD_OUTPUT_HANDLE, chunk, (DWORD)used);
                used = 0;
            }
            snprintf(chunk + used, (size_t)length + 1, "%08d%*s", i, length - 9, "");
            chunk[used + length - 1] = '\n';
            used += length;
        }
        Write(STD_OUTPUT_HANDLE, chunk, (DWORD)used);
        return 0;
    }
    if (wcscmp(argv[1], L"repeat") == 0 && count >= 4) {
        long long times = _wtoi64(argv[2]);
        const wchar_t* hex = argv[3];
        size_t size = wcslen(hex) / 2;
        static char chunk[65536];
        char pattern[256];
        size_t used = 0;
        if (size == 0 || size > sizeof pattern) return 93;
        for (size_t j = 0; j < size; ++j) {
            wchar_t digits[3] = {hex[2 * j], hex[2 * j + 1], 0};
            pattern[j] = (char)wcstol(digits, NULL, 16);
        }
        WaitForGo();
        for (long long i = 0; i < times; ++i) {
            if (used + size > sizeof chunk) {
                Write(STD_OUTPUT_HANDLE, chunk, (DWORD)used);
                used = 0;
            }
            memcpy(chunk + used, pattern, size);
            used += size;
        }
        Write(STD_OUTPUT_HANDLE, chunk, (DWORD)used);
        return 0;
    }
    if (wcscmp(argv[1], L"stamps") == 0) {
        int stamps = _wtoi(argv[2]);
        WaitForGo();
        for (int i = 0; i < stamps; ++i) {
            char line[32];
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            snprintf(line, sizeof line, "%lld\n", (long long)now.QuadPart);
            WriteText(STD_OUTPUT_HANDLE, line);
            Sleep(2);
        }
        return 0;
    }
    if (wcscmp(argv[1], L"grandchild") == 0) {
        wchar_t arguments[64];
        WaitForGo();
        swprintf(arguments, 64, L"late %ls", argv[2]);
        StartSelf(arguments, TRUE);
        WriteText(STD_OUTPUT_HANDLE, "parent\n");
        return 0;
    }
    if (wcscmp(argv[1], L"chatter") == 0 && count >= 4) {
        int lines = _wtoi(argv[2]);
        wchar_t arguments[64];
        WaitForGo();
        swprintf(arguments, 64, L"drip %ls", argv[3]);
        StartSelf(arguments, TRUE);
        for (int i = 0; i < lines; ++i) {
            WriteText(STD_OUTPUT_HANDLE, "own\n");
            if (count >= 5 && lines > 0) Sleep((DWORD)(_wtoi(argv[4]) / lines));
        }
        return 0;
    }
    if (wcscmp(argv[1], L"burst") == 0 && count >= 4) {
        wchar_t arguments[64];
        WaitForGo();
        WriteText(STD_OUTPUT_HANDLE, "parent\n");
        swprintf(arguments, 64, L"block %ls", argv[2]);
        StartSelf(arguments, TRUE);
        Sleep((DWORD)_wtoi(argv[3]));
        return 0;
    }
    if (wcscmp(argv[1], L"block") == 0) {
        const size_t size = (size_t)_wtoi64(argv[2]);
        char* bytes = (char*)malloc(size);
        if (bytes == NULL) return 94;
        memset(bytes, ' ', size);
        for (size_t at = 0; at + 1000 <= size; at += 1000) {
            memcpy(bytes + at, "block", 5);
            bytes[at + 999] = '\n';
        }
        Write(STD_OUTPUT_HANDLE, bytes, (DWORD)size);
        free(bytes);
        return 0;
    }
    if (wcscmp(argv[1], L"drip") == 0) {
        DWORD start = GetTickCount();
        DWORD length = (DWORD)_wtoi(argv[2]);
        while (GetTickCount() - start < length) {
            char line[40];
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            snprintf(line, sizeof line, "drip %lld\n", (long long)now.QuadPart);
            WriteText(STD_OUTPUT_HANDLE, line);
            Sleep(1);
        }
        return 0;
    }
    if (wcscmp(argv[1], L"late") == 0) {
        Sleep((DWORD)_wtoi(argv[2]));
        WriteText(STD_OUTPUT_HANDLE, "late\n");
        return 0;
    }
    if (wcscmp(argv[1], L"utf8-echo") == 0) return EchoArguments(CP_UTF8, argv + 2, count - 2);
    if (wcscmp(argv[1], L"ansi-echo") == 0) {
        wchar_t place[MAX_PATH];
        if (GetCurrentDirectoryW(MAX_PATH, place) == 0 || !WriteLineIn(CP_ACP, place)) return 94;
        if (GetModuleFileNameW(NULL, place, MAX_PATH) == 0 || !WriteLineIn(CP_ACP, place)) return 94;
        return EchoArguments(CP_ACP, argv + 2, count - 2);
    }
    if (wcscmp(argv[1], L"echo-input") == 0) {
        int times = _wtoi(argv[2]);
        for (int i = 0; i < times; ++i) {
            char line[256];
            char hex[520];
            int size = ReadLine(line, sizeof line);
            for (int j = 0; j < size; ++j) snprintf(hex + 2 * j, 3, "%02x", (unsigned char)line[j]);
            hex[2 * size] = '\n';
            Write(STD_OUTPUT_HANDLE, hex, (DWORD)(2 * size + 1));
        }
        return 0;
    }
    if (wcscmp(argv[1], L"sleep") == 0) {
        Sleep((DWORD)_wtoi(argv[2]));
    } else if (wcscmp(argv[1], L"exit") == 0) {
        return _wtoi(argv[2]);
    } else if (wcscmp(argv[1], L"tree") == 0 && count >= 4) {
        int depth = _wtoi(argv[2]);
        if (depth > 0) {
            wchar_t arguments[64];
            swprintf(arguments, 64, L"tree %d %ls", depth - 1, argv[3]);
            StartSelf(arguments, FALSE);
        }
        Sleep((DWORD)_wtoi(argv[3]));
    } else if (wcscmp(argv[1], L"branches") == 0) {
        if (count >= 4) {
            int children = _wtoi(argv[3]);
            wchar_t arguments[MAX_PATH] = L"branches";
            for (int i = 2; i < count; ++i) {
                if (i == 3) continue;
                wcsncat(arguments, L" ", MAX_PATH - wcslen(arguments) - 1);
                wcsncat(arguments, argv[i], MAX_PATH - wcslen(arguments) - 1);
            }
            for (int i = 0; i < children; ++i) StartSelf(arguments, FALSE);
        }
        Sleep((DWORD)_wtoi(argv[2]));
    } else if (wcscmp(argv[1], L"churn") == 0 && count >= 5) {
        int loops = _wtoi(argv[2]);
        for (int i = 0; i < loops; ++i) {
            HANDLE thread = CreateThread(NULL, 0, Churn, (LPVOID)(ULONG_PTR)_wtoi(argv[3]), 0, NULL);
            if (thread != NULL) CloseHandle(thread);
        }
        Sleep((DWORD)_wtoi(argv[4]));
    } else if (wcscmp(argv[1], L"signal") == 0 && count >= 5) {
        int depth = _wtoi(argv[2]);
        wchar_t arguments[MAX_PATH];
        if (depth > 0) {
            swprintf(arguments, MAX_PATH, L"signal %d %ls %ls", depth - 1, argv[3], argv[4]);
        } else {
            HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
            if (event == NULL) return 94;
            WaitForSingleObject(event, INFINITE);
            CloseHandle(event);
            swprintf(arguments, MAX_PATH, L"sleep %ls", argv[4]);
        }
        StartSelf(arguments, FALSE);
        Sleep((DWORD)_wtoi(argv[4]));
    } else if (wcscmp(argv[1], L"spawn") == 0 && count >= 4) {
        int children = _wtoi(argv[2]);
        wchar_t arguments[64];
        swprintf(arguments, 64, L"sleep %ls", argv[3]);
        for (int i = 0; i < children; ++i) StartSelf(arguments, FALSE);
        Sleep((DWORD)_wtoi(argv[3]));
    } else {
        return 92;
    }
    return 0;
}

#ifdef KDWB_CONSOLE_HELPER
int wmain(int count, wchar_t** argv) { return Run(count, argv); }
#else
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show) {
    /* The C runtime's own split of the command line: no shell32, so no user32 and no desktop
       connection, which Wine makes slow and fallible when hundreds of helpers start. */
    (void)instance, (void)previous, (void)commandLine, (void)show;
    return Run(__argc, __wargv);
}
#endif
