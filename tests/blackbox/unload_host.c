/* A host that unloads the library while a child that it started still runs and writes. The
   library's threads keep it loaded: the host's callbacks go on being called, and once the child
   has been killed by its id (with the system's own call, the library being unloaded for the
   host) and its exit announced, the library leaves the process, which runs on. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "c_host.h"
#include "korvanel_daemon_windows_bridge.h"

static const wchar_t libraryName[] = L"Korvanel-Daemon-Windows-Bridge.dll";
static volatile LONG lines = 0;
static volatile LONG exits = 0;

static void OnOutput(const char* value, int32_t isError) {
    (void)value;
    (void)isError;
    InterlockedIncrement(&lines);
}

static void OnExit(void) { InterlockedIncrement(&exits); }

/* Results that the host never deletes, and some that it does (whose records the library keeps
   for reuse), made on a thread of their own, whose records the library keeps apart from the first
   thread's: the library lets go of all of them as it leaves. */
static uint64_t (*elevated)(void);
static void (*removeResult)(uint64_t);
static DWORD WINAPI MakeResults(LPVOID unused) {
    int i;
    (void)unused;
    for (i = 0; i < 100; ++i) elevated();
    for (i = 0; i < 10; ++i) removeResult(elevated());
    return 0;
}

/* Every access fault of the process, seen before any handler: the loader swallows one raised in
   the library's unload (its static destructors), which would then go unseen. */
static volatile LONG faults = 0;
static LONG WINAPI CountFault(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) InterlockedIncrement(&faults);
    return EXCEPTION_CONTINUE_SEARCH;
}

/* Waits up to `milliseconds` for `*counter` to pass `above`. */
static int Grows(volatile LONG* counter, LONG above, DWORD milliseconds) {
    for (DWORD waited = 0; waited < milliseconds; waited += 10) {
        if (*counter > above) return 1;
        Sleep(10);
    }
    return *counter > above;
}

int main(void) {
    char helper[MAX_PATH];
    HMODULE library;
    uint64_t (*spawn)(const char*, const char*, const char*);
    uint64_t (*onOutput)(int32_t, OnChildProcessOutputCallbackDelegate);
    uint64_t (*onExit)(int32_t, OnChildProcessExitCallbackDelegate);
    int32_t (*isError)(uint64_t);
    int32_t (*asInteger)(uint64_t);
    uint64_t started;
    int32_t child;
    LONG before;
    HANDLE process;
    DWORD waited = 0;

    /* The helper lies beside this program. */
    if (!HelperPath(helper)) return 2;
    AddVectoredExceptionHandler(1, CountFault);

    library = LoadLibraryW(libraryName);
    if (library == NULL) {
        fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError());
        return 2;
    }
    spawn = (uint64_t(*)(const char*, const char*, const char*))Find(library, "spawnChildProcess");
    onOutput = (uint64_t(*)(int32_t, OnChildProcessOutputCallbackDelegate))Find(library, "onChildProcessOutput");
    onExit = (uint64_t(*)(int32_t, OnChildProcessExitCallbackDelegate))Find(library, "onChildProcessExit");
    isError = (int32_t(*)(uint64_t))Find(library, "resultIsError");
    asInteger = (int32_t(*)(uint64_t))Find(library, "getResultValueAsInteger");
    removeResult = (void (*)(uint64_t))Find(library, "deleteResult");
    elevated = (uint64_t(*)(void))Find(library, "isRunningWithElevatedPermissions");

    /* A child that writes a line every millisecond for a minute. */
    started = spawn(helper, "drip 60000", NULL);
    if (isError(started)) {
        fprintf(stderr, "the child did not start\n");
        return 2;
    }
    child = asInteger(started);
    removeResult(started);
    removeResult(onOutput(child, OnOutput));
    removeResult(onExit(child, OnExit));
    Check(Grows(&lines, 0, 5000), "a line before the unload");
    for (int thread = 0; thread < 3; ++thread) {
        HANDLE maker = CreateThread(NULL, 0, MakeResults, NULL, 0, NULL);
        Check(maker != NULL, "a thread makes results");
        if (maker != NULL) {
            WaitForSingleObject(maker, INFINITE);
            CloseHandle(maker);
        }
    }

    FreeLibrary(library);
    Check(GetModuleHandleW(libraryName) != NULL, "the library stays while its threads run");
    before = lines;
    Check(Grows(&lines, before + 10, 5000), "lines after the unload");
    Check(exits == 0, "no exit while the child runs");

    process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, (DWORD)child);
    Check(process != NULL, "the child opened by its id");
    if (process == NULL) return 1;
    Check(TerminateProcess(process, 1), "the child killed");
    WaitForSingleObject(process, 10000);
    CloseHandle(process);

    while (GetModuleHandleW(libraryName) != NULL && waited < 10000) {
        Sleep(10);
        waited += 10;
    }
    Check(GetModuleHandleW(libraryName) == NULL, "the library leaves once its last thread has ended");
    Check(exits == 1, "the exit announced once");
    Sleep(200);
    Check(faults == 0, "no access fault, also while the library left");
    printf("unload host: %ld lines, %ld exit, the library gone %lu ms after the kill\n", lines, exits, waited);
    if (failures == 0) printf("unload host: ok\n");
    return failures == 0 ? 0 : 1;
}
