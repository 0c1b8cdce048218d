/* A supervisor written as a daemon author would write one, against the header alone: it loads the
   library at run time through the header's function-pointer types, chooses UTF-8, starts its
   children with options and callbacks that carry each child's state, restarts one from inside its
   own exit callback, stops one gracefully, kills one, stops one that takes no console event,
   registers and removes callbacks from inside callbacks and from other threads, waits with
   timeouts, reads error codes, and unloads the library while a child still runs.

   Every context is freed as soon as the interface says the host may: its memory is then poisoned
   and kept, so that a call that comes later is counted rather than read from freed memory. The
   program prints "supervisor host: ok" when every check held. */
#include <windows.h>
#include <objbase.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_host.h"
#include "korvanel_daemon_windows_bridge.h"

#define LIVE 0x4C495645u
#define DEAD 0xDEADDEADu
#define ENVIRONMENT_STARTS 4
#define CHURN_REGISTRATIONS 200

static SetTextCodePageFunction setTextCodePage_;
static SpawnChildProcessWithOptionsFunction spawn;
static OnChildProcessOutputWithContextFunction onOutput;
static OnChildProcessExitWithContextFunction onExit;
static RemoveChildProcessCallbackFunction removeCallback;
static WaitForChildProcessExitFunction waitForExit;
static StopChildProcessGracefullyFunction stopGracefully;
static KillChildProcessFunction killChild;
static DeleteChildProcessFunction deleteChild;
static GetChildProcessExitCodeFunction exitCodeOf;
static DeleteResultFunction deleteResult_;
static ResultIsErrorFunction isError;
static GetResultErrorCodeFunction errorCode;
static GetResultErrorMessageFunction errorMessage;
static GetResultValueAsIntegerFunction asInteger;
static GetResultValueAsLongFunction asLong;
static GetResultValueAsBooleanFunction asBoolean;
static GetResultValueAsStringFunction asString;

static volatile LONG lateCalls = 0;  /* calls into a context after it was freed */
static volatile LONG wrongCalls = 0; /* calls with another child's id, or into no context at all */
static volatile LONG threadFailures = 0;
static CRITICAL_SECTION printLock;

/* Check for the library's threads and the host's other threads, beside the main thread's. */
static void CheckOnAnyThread(int ok, const char* what) {
    if (ok) return;
    InterlockedIncrement(&threadFailures);
    EnterCriticalSection(&printLock);
    fprintf(stderr, "FAILED: %s\n", what);
    fflush(stderr);
    LeaveCriticalSection(&printLock);
}

/* What one registration or start knows of its child: its callbacks' context. */
struct Child {
    volatile LONG magic;
    const char* name;
    int32_t id;
    volatile LONG lines;
    volatile LONG exits;
    volatile LONG exitCode;
    int64_t handle;                      /* the registration's, for those made by handle */
    LONG removeAfter;                    /* an output registration removes itself at this line */
    volatile LONG removedAt;             /* the line count when it did */
    struct Child* volatile exitToRemove; /* an exit registration that this one's callback removes */
    int sawSet, sawEmpty, sawRemoved;    /* the environment child's variables */
    int generation;
    struct Child* nextDead;
};

/* Freed contexts, poisoned and kept until the library has left the process. */
static struct Child* graveyard = NULL;
static CRITICAL_SECTION graveyardLock;

static struct Child* NewChild(const char* name) {
    struct Child* child = calloc(1, sizeof *child);
    if (child == NULL) {
        fprintf(stderr, "no memory for a context\n");
        ExitProcess(2);
    }
    child->magic = LIVE;
    child->name = name;
    child->exitCode = -12345;
    return child;
}

/* The host frees the context: any later call into it is a fault of the library's. */
static void Free(struct Child* child) {
    InterlockedExchange(&child->magic, (LONG)DEAD);
    EnterCriticalSection(&graveyardLock);
    child->nextDead = graveyard;
    graveyard = child;
    LeaveCriticalSection(&graveyardLock);
}

/* The context of a call, or NULL (counted) when it was freed or is no context. */
static struct Child* Enter(void* context, int32_t id) {
    struct Child* child = context;
    if (child == NULL) {
        InterlockedIncrement(&wrongCalls);
        return NULL;
    }
    if ((ULONG)child->magic == DEAD) {
        InterlockedIncrement(&lateCalls);
        return NULL;
    }
    if ((ULONG)child->magic != LIVE || (child->id != 0 && child->id != id)) {
        InterlockedIncrement(&wrongCalls);
        return NULL;
    }
    return child;
}

/* A call's result: its error code (0 for a success), the result deleted. */
static int32_t Code(uint64_t handle) {
    int32_t code = errorCode(handle);
    if (isError(handle) && code == 0) CheckOnAnyThread(0, "an error result without a code");
    deleteResult_(handle);
    return code;
}

static void Report(const char* what, uint64_t handle) {
    char* message = errorMessage(handle);
    fprintf(stderr, "%s: %s (error %d)\n", what, message ? message : "(no message)", errorCode(handle));
    CoTaskMemFree(message);
}

static char helper[MAX_PATH], consoleHelper[MAX_PATH];

static int32_t Start(const char* program, const char* arguments, const char* options, struct Child* child,
                     OnChildProcessOutputContextCallback output, OnChildProcessExitContextCallback exit) {
    uint64_t handle = spawn(program, arguments, NULL, NULL, NULL, options, output, exit, child);
    int32_t id;
    if (isError(handle)) {
        Report(child->name, handle);
        deleteResult_(handle);
        CheckOnAnyThread(0, "a start");
        return 0;
    }
    id = asInteger(handle);
    deleteResult_(handle);
    return id;
}

static int64_t Register(uint64_t handle, const char* what) {
    int64_t registration;
    if (isError(handle)) {
        Report(what, handle);
        deleteResult_(handle);
        CheckOnAnyThread(0, what);
        return 0;
    }
    registration = asLong(handle);
    deleteResult_(handle);
    return registration;
}

/* ---- Callbacks ------------------------------------------------------------------------- */

static void CountLine(void* context, int32_t id, const char* line, int32_t stream) {
    struct Child* child = Enter(context, id);
    (void)line, (void)stream;
    if (child != NULL) InterlockedIncrement(&child->lines);
}

static void CountExit(void* context, int32_t id, int32_t code) {
    struct Child* child = Enter(context, id);
    if (child == NULL) return;
    InterlockedExchange(&child->exitCode, code);
    InterlockedIncrement(&child->exits);
}

/* An exit callback that takes its time, as one that writes a log or a report does. */
static void SlowExit(void* context, int32_t id, int32_t code) {
    Sleep(100);
    CountExit(context, id, code);
}

/* An output registration that removes itself at its `removeAfter`th line, and is freed then: the
   removal returns at once on its own call, and no call of it runs on another thread after it. */
static void RemoveSelfAt(void* context, int32_t id, const char* line, int32_t stream) {
    struct Child* child = Enter(context, id);
    LONG lines;
    (void)line, (void)stream;
    if (child == NULL) return;
    lines = InterlockedIncrement(&child->lines);
    if (lines == child->removeAfter) {
        CheckOnAnyThread(Code(removeCallback(child->handle)) == 0, "a registration removed from inside its own call");
        child->removedAt = lines;
        Free(child);
    }
}

/* The worker's own output callback: once it is handed another registration, the exit
   registration `exitToRemove`, it removes that one on its next line and frees its context at once. */
static void WorkerLine(void* context, int32_t id, const char* line, int32_t stream) {
    struct Child* child = Enter(context, id);
    struct Child* other;
    (void)line, (void)stream;
    if (child == NULL) return;
    InterlockedIncrement(&child->lines);
    other = InterlockedExchangePointer((void* volatile*)&child->exitToRemove, NULL);
    if (other != NULL) {
        CheckOnAnyThread(Code(removeCallback(other->handle)) == 0,
                         "an exit registration removed from an output callback");
        Free(other);
    }
}

static HANDLE environmentDone;
static volatile LONG environmentStarts = 0;
static void EnvironmentLine(void* context, int32_t id, const char* line, int32_t stream);
static void EnvironmentExit(void* context, int32_t id, int32_t code);

static const char environmentOptions[] =
    "{\"environment\":{\"KDWB_SET\":\"one\",\"kdwb_removed\":null,\"KDWB_EMPTY\":\"\"},"
    "\"killOnHostExit\":true,\"memoryLimitMb\":512,\"inheritEnvironment\":true}";

static int32_t StartEnvironmentChild(int generation) {
    struct Child* child = NewChild("environment");
    int32_t id;
    child->generation = generation;
    InterlockedIncrement(&environmentStarts);
    /* The id is known once the start has returned; the callbacks take any until then. */
    id = Start(helper, "environment", environmentOptions, child, EnvironmentLine, EnvironmentExit);
    if (id == 0) {
        Free(child);
        SetEvent(environmentDone);
    }
    return id;
}

static void EnvironmentLine(void* context, int32_t id, const char* line, int32_t stream) {
    struct Child* child = Enter(context, id);
    (void)stream;
    if (child == NULL) return;
    InterlockedIncrement(&child->lines);
    if (strcmp(line, "KDWB_SET=one") == 0) child->sawSet = 1;
    if (strcmp(line, "KDWB_EMPTY=") == 0) child->sawEmpty = 1;
    if (_strnicmp(line, "KDWB_REMOVED=", 13) == 0) child->sawRemoved = 1;
}

/* The child's end: it is deleted from inside its own exit callback, its context freed there (its
   output callbacks ended with the delete, and this call is the last), and the next one started. */
static void EnvironmentExit(void* context, int32_t id, int32_t code) {
    struct Child* child = Enter(context, id);
    int generation;
    if (child == NULL) return;
    InterlockedIncrement(&child->exits);
    CheckOnAnyThread(code == 0, "the environment child's own exit code");
    CheckOnAnyThread(child->sawSet && child->sawEmpty && !child->sawRemoved,
                     "the environment as the options changed it");
    CheckOnAnyThread(child->lines > 0, "the environment child's lines");
    CheckOnAnyThread(Code(deleteChild(id)) == 0, "a delete from the child's own exit callback");
    generation = child->generation;
    Free(child);
    if (generation + 1 < ENVIRONMENT_STARTS) {
        StartEnvironmentChild(generation + 1);
    } else {
        SetEvent(environmentDone);
    }
}

/* ---- Threads of the host --------------------------------------------------------------- */

static volatile int32_t workerId = 0;

/* Registers and removes output callbacks on the worker, each with a fresh context that is freed
   as soon as its removal returns; the handles must only ever grow. */
static DWORD WINAPI Churn(LPVOID unused) {
    int64_t last = 0;
    (void)unused;
    for (int i = 0; i < CHURN_REGISTRATIONS; ++i) {
        struct Child* child = NewChild("churn");
        child->id = workerId;
        child->handle = Register(onOutput(workerId, CountLine, child), "a churn registration");
        CheckOnAnyThread(child->handle > last, "registration handles grow and are never given again");
        last = child->handle;
        if (i % 3 == 0) Sleep(1);
        CheckOnAnyThread(Code(removeCallback(child->handle)) == 0, "a churn removal");
        Free(child);
    }
    return 0;
}

/* Removes a registration from another thread once it has heard some lines, and frees it. */
static DWORD WINAPI RemoveWhenHeard(LPVOID context) {
    struct Child* child = context;
    for (int waited = 0; child->lines < 20 && waited < 10000; waited += 5) Sleep(5);
    CheckOnAnyThread(child->lines >= 20, "a registration heard lines before its removal");
    CheckOnAnyThread(Code(removeCallback(child->handle)) == 0, "a removal from another thread");
    Free(child);
    return 0;
}

/* Waits up to `milliseconds` for `*counter` to pass `above`. */
static int Grows(volatile LONG* counter, LONG above, DWORD milliseconds) {
    for (DWORD waited = 0; *counter <= above && waited < milliseconds; waited += 10) Sleep(10);
    return *counter > above;
}

static int Announced(int32_t id, int32_t milliseconds) {
    uint64_t handle = waitForExit(id, milliseconds);
    int announced = !isError(handle) && asBoolean(handle);
    deleteResult_(handle);
    return announced;
}

/* "exited" or "killed", or NULL for an error. */
static char* StopGracefully(int32_t id, int32_t milliseconds) {
    uint64_t handle = stopGracefully(id, milliseconds);
    char* how = NULL;
    if (isError(handle)) {
        Report("a graceful stop", handle);
    } else {
        how = asString(handle);
    }
    deleteResult_(handle);
    return how;
}

int main(void) {
    static const wchar_t libraryName[] = L"Korvanel-Daemon-Windows-Bridge.dll";
    HMODULE library;
    struct Child *victim, *victimExit, *stoppable, *worker, *workerExit, *selfRemover, *otherRemover, *survivor;
    int32_t victimId, stoppableId, survivorId;
    HANDLE threads[2], ready, process;
    char readyName[64], arguments[128];
    char *how, *slash;
    uint64_t handle;
    int64_t registration;
    LONG before;
    DWORD waited = 0;

    InitializeCriticalSection(&printLock);
    InitializeCriticalSection(&graveyardLock);
    /* The helpers lie beside this program. */
    if (!HelperPath(helper)) return 2;
    strcpy(consoleHelper, helper);
    slash = strrchr(consoleHelper, '\\');
    if ((size_t)(slash + 1 - consoleHelper) + sizeof "kdwb_console_helper.exe" > MAX_PATH) return 2;
    strcpy(slash + 1, "kdwb_console_helper.exe");
    library = LoadLibraryW(libraryName);
    if (library == NULL) {
        fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError());
        return 2;
    }
    setTextCodePage_ = (SetTextCodePageFunction)Find(library, "setTextCodePage");
    spawn = (SpawnChildProcessWithOptionsFunction)Find(library, "spawnChildProcessWithOptions");
    onOutput = (OnChildProcessOutputWithContextFunction)Find(library, "onChildProcessOutputWithContext");
    onExit = (OnChildProcessExitWithContextFunction)Find(library, "onChildProcessExitWithContext");
    removeCallback = (RemoveChildProcessCallbackFunction)Find(library, "removeChildProcessCallback");
    waitForExit = (WaitForChildProcessExitFunction)Find(library, "waitForChildProcessExit");
    stopGracefully = (StopChildProcessGracefullyFunction)Find(library, "stopChildProcessGracefully");
    killChild = (KillChildProcessFunction)Find(library, "killChildProcess");
    deleteChild = (DeleteChildProcessFunction)Find(library, "deleteChildProcess");
    exitCodeOf = (GetChildProcessExitCodeFunction)Find(library, "getChildProcessExitCode");
    deleteResult_ = (DeleteResultFunction)Find(library, "deleteResult");
    isError = (ResultIsErrorFunction)Find(library, "resultIsError");
    errorCode = (GetResultErrorCodeFunction)Find(library, "getResultErrorCode");
    errorMessage = (GetResultErrorMessageFunction)Find(library, "getResultErrorMessage");
    asInteger = (GetResultValueAsIntegerFunction)Find(library, "getResultValueAsInteger");
    asLong = (GetResultValueAsLongFunction)Find(library, "getResultValueAsLong");
    asBoolean = (GetResultValueAsBooleanFunction)Find(library, "getResultValueAsBoolean");
    asString = (GetResultValueAsStringFunction)Find(library, "getResultValueAsString");

    handle = setTextCodePage_(65001);
    Check(!isError(handle) && asInteger(handle) == 0, "UTF-8 chosen, the ANSI code page before");
    deleteResult_(handle);
    /* A variable of the host's that the environment child's options remove, in another case. */
    SetEnvironmentVariableA("KDWB_REMOVED", "gone");

    /* Bad input: each an error with its code, nothing started. */
    Check(Code(spawn(helper, "sleep 100", NULL, NULL, NULL, "{\"maxProcesses\":0}", CountLine, CountExit, NULL)) == 87,
          "a value out of range refused with 87");
    Check(Code(removeCallback(0)) == ERROR_INVALID_HANDLE, "an unknown registration refused with 6");

    /* Four children with options, and one that outlives the library. */
    victim = NewChild("victim");
    victimId = victim->id =
        Start(helper, "sleep 60000", "{\"priority\":16384,\"killOnHostExit\":true}", victim, CountLine, SlowExit);
    snprintf(readyName, sizeof readyName, "kdwb-supervisor-%lu", GetCurrentProcessId());
    ready = CreateEventA(NULL, TRUE, FALSE, readyName);
    stoppable = NewChild("stoppable");
    snprintf(arguments, sizeof arguments, "console-stop 42 %s", readyName);
    stoppableId = stoppable->id =
        Start(consoleHelper, arguments, "{\"killOnHostExit\":true}", stoppable, CountLine, CountExit);
    worker = NewChild("worker");
    workerId = worker->id = Start(consoleHelper, "drip 60000", "{\"newProcessGroup\":true,\"maxProcesses\":8}", worker,
                                  WorkerLine, CountExit);
    survivor = NewChild("survivor");
    survivorId = survivor->id = Start(helper, "drip 600000", NULL, survivor, CountLine, CountExit);
    if (victimId == 0 || stoppableId == 0 || workerId == 0 || survivorId == 0) return 1;

    /* The environment child, restarted from its own exit callback, before any other child ends:
       Wine hands an ended process's id to the next new process at once, also while the library
       still holds the ended one, and a child id then names the older record. */
    environmentDone = CreateEventW(NULL, TRUE, FALSE, NULL);
    StartEnvironmentChild(0);
    Check(WaitForSingleObject(environmentDone, 60000) == WAIT_OBJECT_0, "the environment child's restarts");
    Check(environmentStarts == ENVIRONMENT_STARTS, "the environment child started each time");

    /* The worker: registrations removed from inside their own call, from inside another's call,
       from another thread, and a churn of them beside. */
    workerExit = NewChild("worker exit");
    workerExit->id = workerId;
    workerExit->handle = Register(onExit(workerId, CountExit, workerExit), "the worker's exit registration");
    InterlockedExchangePointer((void* volatile*)&worker->exitToRemove, workerExit);
    selfRemover = NewChild("self remover");
    selfRemover->id = workerId;
    selfRemover->removeAfter = 50;
    selfRemover->handle = Register(onOutput(workerId, RemoveSelfAt, selfRemover), "the self-removing registration");
    otherRemover = NewChild("removed elsewhere");
    otherRemover->id = workerId;
    otherRemover->handle = Register(onOutput(workerId, CountLine, otherRemover), "the registration removed elsewhere");
    Check(Code(onOutput(workerId, NULL, worker)) == 87, "a null callback refused with 87");
    threads[0] = CreateThread(NULL, 0, Churn, NULL, 0, NULL);
    threads[1] = CreateThread(NULL, 0, RemoveWhenHeard, otherRemover, 0, NULL);

    /* The victim: waits that time out, a kill, a wait that returns, a delete from this thread. */
    victimExit = NewChild("victim exit");
    victimExit->id = victimId;
    victimExit->handle = Register(onExit(victimId, CountExit, victimExit), "the victim's exit registration");
    Check(!Announced(victimId, 0) && !Announced(victimId, 100), "waits that time out while the victim runs");
    Check(Code(waitForExit(victimId, -1)) == 87, "a timeout below 0 refused with 87");
    Check(Code(killChild(victimId)) == 0, "the victim killed");
    Check(Announced(victimId, 10000), "the wait returns once the victim is announced");
    Check(Code(killChild(victimId)) == 5023, "a kill of an ended child refused with 5023");
    Check(Code(deleteChild(victimId)) == 0, "the victim deleted");
    /* Deleted from a host thread, while the start's slow exit callback may still run: once the
       delete has returned, each exit callback has had its one call, and the contexts of the start
       and of the registration may go. */
    Check(victim->exits == 1 && victim->exitCode == 1, "the victim's start callback heard the kill once");
    Check(victimExit->exits == 1 && victimExit->exitCode == 1, "the victim's registration heard the kill once");
    registration = victimExit->handle;
    Free(victim);
    Free(victimExit);
    /* A registration's handle is known until its removal, also once its child is deleted. */
    Check(Code(removeCallback(registration)) == 0, "a registration of a deleted child removed");
    Check(Code(removeCallback(registration)) == ERROR_INVALID_HANDLE, "a second removal refused with 6");

    /* The stoppable child takes the console event and ends with its own code. */
    Check(WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0, "the stoppable child's handler in place");
    how = StopGracefully(stoppableId, 10000);
    Check(how != NULL && strcmp(how, "exited") == 0, "the stoppable child exited by itself");
    CoTaskMemFree(how);
    Check(Announced(stoppableId, 10000), "the stoppable child announced");
    handle = exitCodeOf(stoppableId);
    Check(!isError(handle) && asInteger(handle) == 42, "the stoppable child's own exit code");
    deleteResult_(handle);
    Check(Code(stopGracefully(stoppableId, 100)) == 5023, "a graceful stop of an ended child refused with 5023");
    Check(Code(deleteChild(stoppableId)) == 0, "the stoppable child deleted");
    Check(stoppable->exits == 1 && stoppable->exitCode == 42, "the stoppable child's exit callback had its code");
    Free(stoppable);

    /* The worker, once its registrations are done with: a graceful stop, and a kill where the stop
       could not be asked (Wine refuses Ctrl+Break to a process group, which a child that leads a
       group of its own gets). */
    WaitForMultipleObjects(2, threads, TRUE, 60000);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    Check(Grows(&worker->lines, 100, 20000), "the worker's lines");
    Check(selfRemover->removedAt == 50 && selfRemover->lines == 50, "no line after a removal from its own call");
    how = StopGracefully(workerId, 300);
    if (how == NULL) Check(Code(killChild(workerId)) == 0, "the worker killed once the stop failed");
    Check(Announced(workerId, 10000), "the worker announced");
    handle = exitCodeOf(workerId);
    Check(how == NULL || strcmp(how, "exited") == 0 || asInteger(handle) == 1, "a killed worker's exit code is 1");
    deleteResult_(handle);
    CoTaskMemFree(how);
    Check(Code(deleteChild(workerId)) == 0, "the worker deleted");
    Check(worker->exits == 1, "the worker's exit heard once");
    Check(workerExit->exits == 0, "no exit for a registration removed before the exit");
    Free(worker);

    /* The survivor: the library unloaded while it runs and writes. Its context must stay until the
       library has left the process, after its exit callback. */
    Check(Grows(&survivor->lines, 0, 10000), "the survivor's lines before the unload");
    FreeLibrary(library);
    Check(GetModuleHandleW(libraryName) != NULL, "the library stays while its threads run");
    before = survivor->lines;
    Check(Grows(&survivor->lines, before + 10, 10000), "the survivor's lines after the unload");
    process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, (DWORD)survivorId);
    Check(process != NULL, "the survivor opened by its id");
    if (process != NULL) {
        Check(TerminateProcess(process, 7), "the survivor killed");
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
    while (GetModuleHandleW(libraryName) != NULL && waited < 20000) {
        Sleep(10);
        waited += 10;
    }
    Check(GetModuleHandleW(libraryName) == NULL, "the library leaves once its last thread has ended");
    Check(survivor->exits == 1 && survivor->exitCode == 7, "the survivor's exit heard once with its code");
    Free(survivor);

    Check(threadFailures == 0, "every check of the library's threads and the host's other threads");
    Check(lateCalls == 0, "no call into a context after it was freed");
    Check(wrongCalls == 0, "every call came with its own context and its child's id");
    printf(
        "supervisor host: %ld late calls, %ld wrong calls, %ld worker lines, library gone %lu ms after the "
        "kill\n",
        lateCalls, wrongCalls, worker->lines, waited);
    CloseHandle(ready);
    CloseHandle(environmentDone);
    while (graveyard != NULL) {
        struct Child* next = graveyard->nextDead;
        free(graveyard);
        graveyard = next;
    }
    if (failures == 0) printf("supervisor host: ok\n");
    return failures == 0 ? 0 : 1;
}
