/* A host with a console of its own and a control handler, then one attached to its child's
   console, then one without a console (as a service): the graceful stop of a child that answers
   Ctrl+C ends it with its own code, and the host's handler is never called, its console stays its
   own (or none) and its standard handles stay as they were. */
#include <windows.h>
#include <objbase.h>
#include <stdio.h>
#include <string.h>

#include "c_host.h"
#include "korvanel_daemon_windows_bridge.h"

static volatile LONG events = 0;

static BOOL WINAPI CountEvent(DWORD event) {
    (void)event;
    InterlockedIncrement(&events);
    return TRUE;
}

static HMODULE library;
static HANDLE runnerOutput;
static char helper[MAX_PATH];
/* The exports this host calls, found by name. */
static struct {
    uint64_t (*spawn)(const char*, const char*, const char*);
    uint64_t (*stopGracefully)(int32_t, int32_t);
    uint64_t (*exitCode)(int32_t);
    uint64_t (*deleteChild)(int32_t);
    int32_t (*isError)(uint64_t);
    int32_t (*asInteger)(uint64_t);
    char* (*asString)(uint64_t);
    void (*deleteResult)(uint64_t);
} dll;

/* Starts the console helper in `mode` (then the event's name, then `after`) and waits until its
   handler is in place; 0 on failure. */
static int32_t StartConsoleChild(const char* mode, const char* after) {
    static int serial = 0;
    char name[64], arguments[128];
    HANDLE ready;
    uint64_t started;
    int32_t child;
    snprintf(name, sizeof name, "kdwb-console-host-%lu-%d", GetCurrentProcessId(), ++serial);
    snprintf(arguments, sizeof arguments, "%s %s%s", mode, name, after);
    ready = CreateEventA(NULL, TRUE, FALSE, name);
    started = dll.spawn(helper, arguments, NULL);
    child = dll.isError(started) ? 0 : dll.asInteger(started);
    dll.deleteResult(started);
    Check(child != 0, "the child started");
    Check(child != 0 && WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0, "the child installed its handler");
    CloseHandle(ready);
    return child;
}

/* The stop's text, or "error: MESSAGE". */
static void StopChild(int32_t child, int32_t timeout, char* outcome, size_t size) {
    uint64_t stopped = dll.stopGracefully(child, timeout);
    char* text = dll.asString(stopped);
    snprintf(outcome, size, "%s%s", dll.isError(stopped) ? "error: " : "", text != NULL ? text : "(null)");
    CoTaskMemFree(text);
    dll.deleteResult(stopped);
}

static int32_t ExitCodeOf(int32_t child) {
    uint64_t code = dll.exitCode(child);
    int32_t value = dll.isError(code) ? -1 : dll.asInteger(code);
    dll.deleteResult(code);
    return value;
}

/* Whether this process is attached to a console that lists it. */
static int OnOwnConsole(void) {
    DWORD list[64];
    DWORD count = GetConsoleProcessList(list, 64);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (list[i] == GetCurrentProcessId()) return 1;
    }
    return 0;
}

/* A stop of a "console-stop CODE" child: its outcome is `expected`, with `code` for "exited", and
   the host's handler, console state and standard handles are as they were. */
static void StopAndCheck(const char* mode, int32_t timeout, const char* expected, int32_t code, const char* what) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE), output = GetStdHandle(STD_OUTPUT_HANDLE),
           error = GetStdHandle(STD_ERROR_HANDLE);
    int console = OnOwnConsole();
    char outcome[512];
    DWORD written = 0;
    int32_t child = StartConsoleChild(mode, "");
    if (child == 0) return;
    StopChild(child, timeout, outcome, sizeof outcome);
    if (strcmp(outcome, expected) != 0) fprintf(stderr, "%s: the stop gave \"%s\"\n", what, outcome);
    Check(strcmp(outcome, expected) == 0, what);
    if (strcmp(expected, "exited") == 0) Check(ExitCodeOf(child) == code, "the child's own exit code");
    Sleep(300); /* an event would reach the host's handler on a thread of its own */
    Check(events == 0, "the host's handler was not called");
    Check(OnOwnConsole() == console, "the host's console is as it was");
    Check(GetStdHandle(STD_INPUT_HANDLE) == input && GetStdHandle(STD_OUTPUT_HANDLE) == output &&
              GetStdHandle(STD_ERROR_HANDLE) == error,
          "the host's standard handles are as they were");
    /* The stream the test runner reads (a console of Wine's without a display takes no writes). */
    if (!WriteFile(runnerOutput, "\n", 1, &written, NULL)) fprintf(stderr, "%s: error %lu\n", what, GetLastError());
    Check(written == 1, "the host's standard output still takes writes");
    dll.deleteResult(dll.deleteChild(child));
}

static void KeepStandardHandles(HANDLE input, HANDLE output, HANDLE error) {
    SetStdHandle(STD_INPUT_HANDLE, input);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    SetStdHandle(STD_ERROR_HANDLE, error);
}

int main(void) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE), output = GetStdHandle(STD_OUTPUT_HANDLE),
           error = GetStdHandle(STD_ERROR_HANDLE);
    char* slash;
    int32_t shared;
    char outcome[512];

    runnerOutput = output;
    if (!HelperPath(helper) || (slash = strrchr(helper, '\\')) == NULL) return 2;
    strcpy(slash + 1, "kdwb_console_helper.exe");
    library = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (library == NULL) {
        fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError());
        return 2;
    }
    dll.spawn = (uint64_t(*)(const char*, const char*, const char*))Find(library, "spawnChildProcess");
    dll.stopGracefully = (uint64_t(*)(int32_t, int32_t))Find(library, "stopChildProcessGracefully");
    dll.exitCode = (uint64_t(*)(int32_t))Find(library, "getChildProcessExitCode");
    dll.deleteChild = (uint64_t(*)(int32_t))Find(library, "deleteChildProcess");
    dll.isError = (int32_t(*)(uint64_t))Find(library, "resultIsError");
    dll.asInteger = (int32_t(*)(uint64_t))Find(library, "getResultValueAsInteger");
    dll.asString = (char* (*)(uint64_t))Find(library, "getResultValueAsString");
    dll.deleteResult = (void (*)(uint64_t))Find(library, "deleteResult");

    /* A console of the host's own. Its standard handles become the console's (the C runtime's
       streams keep the test runner's); Wine's FreeConsole closes whatever they are then, so the
       runner's are given back only once the host has left its last console. */
    FreeConsole();
    Check(AllocConsole(), "a console of the host's own");
    Check(OnOwnConsole(), "the host is on its console");
    Check(SetConsoleCtrlHandler(CountEvent, TRUE), "the host's handler");
    StopAndCheck("console-stop 42", 30000, "exited", 42, "a host with a console");

    /* The host on its child's console: that console gets no event. The child ends by itself
       (with 0, not its code for the event) before the timeout, so that no kill takes away the
       console host process of a console this host is attached to, which Wine does not survive. */
    shared = StartConsoleChild("console-stop 43", " 1500");
    FreeConsole();
    Check(AttachConsole((DWORD)shared), "the host joins its child's console");
    if (shared != 0) {
        StopChild(shared, 30000, outcome, sizeof outcome);
        if (strcmp(outcome, "exited") != 0) fprintf(stderr, "shared console: the stop gave \"%s\"\n", outcome);
        Check(strcmp(outcome, "exited") == 0 && ExitCodeOf(shared) == 0,
              "a console shared with the host gets no event");
        Sleep(300);
        Check(events == 0, "the host's handler was not called on the shared console");
        dll.deleteResult(dll.deleteChild(shared));
    }

    /* No console at all, as a service. */
    FreeConsole();
    KeepStandardHandles(input, output, error);
    Check(!OnOwnConsole(), "the host has no console");
    StopAndCheck("console-stop 44", 30000, "exited", 44, "a host without a console");

    if (failures == 0) printf("console host: ok\n");
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}
