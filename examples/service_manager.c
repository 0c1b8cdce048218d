/* An example service manager: loads the library at run time as a longRunning would (through the
   header's function-pointer types), starts three services with options (their own environment
   variable, a lower priority, ended with the manager should it crash) and callbacks that carry
   each service's record as their context, logs every line per service, restarts each service when
   it exits (twice), waits, deletes, stops a fourth, long-running service gracefully, and unloads
   the library. The services are the command interpreter, each saying its name and ending with a
   code of its own. */
#include <windows.h>
#include <objbase.h>
#include <stdio.h>
#include <string.h>

#include "korvanel_daemon_windows_bridge.h"

#define SERVICES 3
#define RESTARTS 2

static HMODULE bridge;
static SpawnChildProcessWithOptionsFunction spawnWithOptions;
static WaitForChildProcessExitFunction waitForExit;
static StopChildProcessGracefullyFunction stopGracefully;
static DeleteChildProcessFunction deleteChild;
static DeleteResultFunction deleteResult_;
static ResultIsErrorFunction resultIsError_;
static GetResultErrorCodeFunction errorCode;
static GetResultValueAsBooleanFunction asBoolean;
static GetResultValueAsIntegerFunction asInteger;
static GetResultValueAsStringFunction asString;
static GetResultErrorMessageFunction errorMessage;

/* One service: what the callbacks get as their context. */
struct Service {
    const char* name;
    int exitCode;
    int starts;
    int32_t id;
    volatile LONG lines;
    HANDLE exited; /* set by the exit callback; the manager restarts from its own thread */
};

static struct Service services[SERVICES] = {{"alpha", 3}, {"beta", 4}, {"gamma", 5}};
/* Runs until it is stopped: it pings this machine for a minute. */
static struct Service longRunning = {"delta", 0};
static CRITICAL_SECTION logLock;

static void* Find(const char* name) {
    FARPROC found = GetProcAddress(bridge, name);
    if (found == NULL) {
        fprintf(stderr, "export %s not found\n", name);
        ExitProcess(1);
    }
    return (void*)found;
}

/* The callbacks run on the library's threads, for any service: the context says which. */
static void OnOutput(void* context, int32_t id, const char* line, int32_t isError) {
    struct Service* service = context;
    InterlockedIncrement(&service->lines);
    EnterCriticalSection(&logLock);
    printf("  [%s, child %d] %s%s\n", service->name, id, isError ? "stderr: " : "", line);
    fflush(stdout);
    LeaveCriticalSection(&logLock);
}

static void OnExit(void* context, int32_t id, int32_t exitCode) {
    struct Service* service = context;
    EnterCriticalSection(&logLock);
    printf("  [%s, child %d] exited with code %d\n", service->name, id, exitCode);
    fflush(stdout);
    LeaveCriticalSection(&logLock);
    SetEvent(service->exited);
}

/* A failed call's message and code, and the result deleted. */
static void Report(const char* what, uint64_t handle) {
    char* message = errorMessage(handle);
    fprintf(stderr, "%s: %s (error %d)\n", what, message ? message : "(no message)", errorCode(handle));
    CoTaskMemFree(message);
    deleteResult_(handle);
}

static int Start(struct Service* service) {
    char shell[MAX_PATH];
    char arguments[256];
    char options[256];
    uint64_t handle;
    GetSystemDirectoryA(shell, MAX_PATH);
    strcat(shell, "\\cmd.exe");
    if (service == &longRunning) {
        snprintf(arguments, sizeof arguments, "/q /c \"echo %%SERVICE_NAME%% is up & ping -n 60 127.0.0.1 >nul\"");
    } else {
        snprintf(arguments, sizeof arguments, "/q /c \"echo %%SERVICE_NAME%% is up & echo a warning 1>&2 & exit %d\"",
                 service->exitCode);
    }
    snprintf(options, sizeof options,
             "{\"environment\":{\"SERVICE_NAME\":\"%s\"},\"priority\":16384,\"killOnHostExit\":true}", service->name);
    handle = spawnWithOptions(shell, arguments, NULL, NULL, NULL, options, OnOutput, OnExit, service);
    if (resultIsError_(handle)) {
        Report(service->name, handle);
        return 0;
    }
    service->id = asInteger(handle);
    deleteResult_(handle);
    ++service->starts;
    printf("%s started as child %d (start %d)\n", service->name, service->id, service->starts);
    return 1;
}

/* Waits for the library's announcement, then forgets the child; its callbacks are done then. */
static void Forget(struct Service* service) {
    uint64_t handle = waitForExit(service->id, 10000);
    int announced = !resultIsError_(handle) && asBoolean(handle);
    deleteResult_(handle);
    if (!announced) printf("%s: no exit announced within 10 s\n", service->name);
    deleteResult_(deleteChild(service->id));
}

int main(void) {
    HANDLE events[SERVICES];
    int running = 0;
    InitializeCriticalSection(&logLock);
    bridge = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (bridge == NULL) {
        fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError());
        return 1;
    }
    spawnWithOptions = (SpawnChildProcessWithOptionsFunction)Find("spawnChildProcessWithOptions");
    waitForExit = (WaitForChildProcessExitFunction)Find("waitForChildProcessExit");
    stopGracefully = (StopChildProcessGracefullyFunction)Find("stopChildProcessGracefully");
    deleteChild = (DeleteChildProcessFunction)Find("deleteChildProcess");
    deleteResult_ = (DeleteResultFunction)Find("deleteResult");
    resultIsError_ = (ResultIsErrorFunction)Find("resultIsError");
    errorCode = (GetResultErrorCodeFunction)Find("getResultErrorCode");
    asBoolean = (GetResultValueAsBooleanFunction)Find("getResultValueAsBoolean");
    asInteger = (GetResultValueAsIntegerFunction)Find("getResultValueAsInteger");
    asString = (GetResultValueAsStringFunction)Find("getResultValueAsString");
    errorMessage = (GetResultErrorMessageFunction)Find("getResultErrorMessage");

    longRunning.exited = CreateEventW(NULL, FALSE, FALSE, NULL);
    Start(&longRunning);
    for (int i = 0; i < SERVICES; ++i) {
        services[i].exited = CreateEventW(NULL, FALSE, FALSE, NULL);
        events[i] = services[i].exited;
        running += Start(&services[i]);
    }
    /* Restart each service when it exits, until it has run 1 + RESTARTS times. */
    while (running > 0) {
        DWORD which = WaitForMultipleObjects(SERVICES, events, FALSE, 20000);
        struct Service* service;
        if (which >= WAIT_OBJECT_0 + SERVICES) {
            printf("no service exited within 20 s\n");
            break;
        }
        service = &services[which - WAIT_OBJECT_0];
        Forget(service);
        --running;
        if (service->starts <= RESTARTS) running += Start(service);
    }
    for (int i = 0; i < SERVICES; ++i) {
        printf("%s: %d starts, %ld lines\n", services[i].name, services[i].starts, services[i].lines);
        CloseHandle(services[i].exited);
    }
    /* The long-running service is asked to end (a console control event) and given 3 s to do
       so before its tree is killed. */
    if (longRunning.starts > 0) {
        uint64_t handle = stopGracefully(longRunning.id, 3000);
        if (resultIsError_(handle)) {
            Report("delta: the stop", handle);
        } else {
            char* how = asString(handle);
            printf("%s: stopped, %s\n", longRunning.name, how ? how : "(no text)");
            CoTaskMemFree(how);
            deleteResult_(handle);
            Forget(&longRunning);
        }
    }
    CloseHandle(longRunning.exited);
    FreeLibrary(bridge);
    DeleteCriticalSection(&logLock);
    printf("service manager: done\n");
    return 0;
}
