/* An example host: loads the library at run time as a daemon would and walks the road of a
   supervised child (start, callbacks, input, kill, exit, exit code, delete), after a look at the
   results and process exports. */
#include <windows.h>
#include <objbase.h>
#include <stdio.h>
#include <string.h>

#include "korvanel_daemon_windows_bridge.h"

/* Shared by Find and the functions below. main sets the module first, then the accessor pointers,
   then the event; Show needs the pointers, and OnExit needs the event. */
static HMODULE bridge;
static void (*deleteResult_)(uint64_t);
static int32_t (*resultIsError_)(uint64_t);
static char* (*getResultErrorMessage_)(uint64_t);
static char* (*getResultValueAsString_)(uint64_t);
static char* (*getResultValueAsJson_)(uint64_t);
static int32_t (*getResultValueAsInteger_)(uint64_t);
static HANDLE exited;

/* Returns no NULL: a missing export ends the process, so callers can cast and call the pointer
   unchecked. The module must be loaded before the first call. */
static void* Find(const char* name) {
    FARPROC found = GetProcAddress(bridge, name);
    if (found == NULL) {
        fprintf(stderr, "export %s not found\n", name);
        ExitProcess(1);
    }
    return (void*)found;
}

/* Prints one result and deletes it; gives its integer value. */
static int32_t Show(const char* call, uint64_t handle) {
    /* Everything is read before deleteResult_, after which the handle names no result. */
    char* message = getResultErrorMessage_(handle);
    char* text = getResultValueAsString_(handle);
    char* json = getResultValueAsJson_(handle);
    int32_t integer = getResultValueAsInteger_(handle);
    /* The text is the host's own copy, so it can be shortened in place. A text of 5000 characters
       keeps its first 150 and gets "...", 153 in all; the limit of 160 leaves room for the dots
       and the terminator. */
    if (json != NULL && strlen(json) > 160) strcpy(json + 150, "...");
    printf("%-40s #%llu error=%d message=%s text=%s json=%s\n", call, (unsigned long long)handle,
           resultIsError_(handle), message ? message : "(null)", text ? text : "(null)", json ? json : "(null)");
    /* CoTaskMemFree accepts NULL, so absent texts need no check. */
    CoTaskMemFree(message);
    CoTaskMemFree(text);
    CoTaskMemFree(json);
    deleteResult_(handle);
    return integer;
}

/* Host callbacks: they run on the library's threads. */
static void OnOutput(const char* value, int32_t isError) {
    /* Printed at once because the text is valid only during this call. */
    printf("  child %s: %s\n", isError ? "stderr" : "stdout", value);
    fflush(stdout);
}

static void OnExit(void) {
    printf("  child exit announced\n");
    fflush(stdout);
    /* Signalled last, so main does not go on before the line above is written. */
    SetEvent(exited);
}

int main(void) {
    uint64_t (*noArguments)(void);
    uint64_t (*byId)(int32_t);
    uint64_t (*spawn)(const char*, const char*, const char*);
    uint64_t (*sendInput)(int32_t, const char*);
    uint64_t (*onOutput)(int32_t, OnChildProcessOutputCallbackDelegate);
    uint64_t (*onExit)(int32_t, OnChildProcessExitCallbackDelegate);
    int32_t self = (int32_t)GetCurrentProcessId();
    int32_t child;
    char shell[MAX_PATH];

    bridge = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (bridge == NULL) {
        fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError());
        return 1;
    }
    deleteResult_ = (void (*)(uint64_t))Find("deleteResult");
    resultIsError_ = (int32_t(*)(uint64_t))Find("resultIsError");
    getResultErrorMessage_ = (char* (*)(uint64_t))Find("getResultErrorMessage");
    getResultValueAsString_ = (char* (*)(uint64_t))Find("getResultValueAsString");
    getResultValueAsJson_ = (char* (*)(uint64_t))Find("getResultValueAsJson");
    getResultValueAsInteger_ = (int32_t(*)(uint64_t))Find("getResultValueAsInteger");
    /* Manual-reset and created before OnExit is registered: the callback may run at any time after
       that, and the event stays set even if the exit comes before main waits. */
    exited = CreateEventW(NULL, TRUE, FALSE, NULL);

    noArguments = (uint64_t(*)(void))Find("isRunningWithElevatedPermissions");
    Show("isRunningWithElevatedPermissions()", noArguments());
    noArguments = (uint64_t(*)(void))Find("getAllProcesses");
    Show("getAllProcesses()", noArguments());
    byId = (uint64_t(*)(int32_t))Find("getProcess");
    Show("getProcess(self)", byId(self));
    byId = (uint64_t(*)(int32_t))Find("getProcessPriority");
    Show("getProcessPriority(self)", byId(self));
    byId = (uint64_t(*)(int32_t))Find("processHasExited");
    /* The largest int32_t serves as an id without a process, which reads as exited rather than as
       an error. */
    Show("processHasExited(2147483647)", byId(2147483647));
    {
        uint64_t (*userExists)(const char*) = (uint64_t(*)(const char*))Find("operatingSystemUserExists");
        /* A group's name, so the expected answer is False. */
        Show("operatingSystemUserExists(Administrators)", userExists("Administrators"));
    }

    /* The road of a supervised child: the command interpreter, driven through its input. */
    GetSystemDirectoryA(shell, MAX_PATH);
    strcat(shell, "\\cmd.exe");
    spawn = (uint64_t(*)(const char*, const char*, const char*))Find("spawnChildProcess");
    /* /q turns command echo off and /k keeps the interpreter running for input. The integer value
       is the child id; a failed start gives 0, which names no child, so the calls below would then
       show errors. */
    child = Show("spawnChildProcess(cmd.exe, /q /k)", spawn(shell, "/q /k", NULL));
    onOutput = (uint64_t(*)(int32_t, OnChildProcessOutputCallbackDelegate))Find("onChildProcessOutput");
    onExit = (uint64_t(*)(int32_t, OnChildProcessExitCallbackDelegate))Find("onChildProcessExit");
    /* Registered before any input is sent, since lines written before the first registration are
       not delivered. */
    Show("onChildProcessOutput(child, OnOutput)", onOutput(child, OnOutput));
    Show("onChildProcessExit(child, OnExit)", onExit(child, OnExit));
    sendInput = (uint64_t(*)(int32_t, const char*))Find("childProcessSendInput");
    /* No line break is needed here; the export appends CR LF, which makes the interpreter run the
       command. */
    Show("childProcessSendInput(echo hello)", sendInput(child, "echo hello from the child"));
    /* Gives the child time to answer before it is killed. */
    Sleep(500);
    byId = (uint64_t(*)(int32_t))Find("killChildProcess");
    Show("killChildProcess(child)", byId(child));
    /* The kill does not wait for the announcement, so the event does. The 10 s limit keeps the
       example from hanging if no exit is announced. */
    WaitForSingleObject(exited, 10000);
    byId = (uint64_t(*)(int32_t))Find("childProcessHasExited");
    Show("childProcessHasExited(child)", byId(child));
    byId = (uint64_t(*)(int32_t))Find("getChildProcessExitCode");
    /* Expected to show 1, the exit code of a killed child. It must be read before the delete,
       after which the id is unknown. */
    Show("getChildProcessExitCode(child)", byId(child));
    byId = (uint64_t(*)(int32_t))Find("deleteChildProcess");
    Show("deleteChildProcess(child)", byId(child));
    /* Shows the error for a child that is already forgotten. */
    Show("deleteChildProcess(child) again", byId(child));

    /* Closed only after the delete, which returns once the exit has been announced, because OnExit
       uses this handle. */
    CloseHandle(exited);
    printf("example host: done\n");
    return 0;
}
