/* An example host: loads the library at run time as a daemon would, calls each export that
   does work, reads its result every way the host can and deletes it. */
#include <windows.h>
#include <objbase.h>
#include <stdio.h>

#include "korvanel_daemon_windows_bridge.h"

typedef uint64_t (*NoArgumentExport)(void);

static struct {
    void (*deleteResult)(uint64_t);
    int32_t (*resultIsError)(uint64_t);
    char* (*getResultErrorMessage)(uint64_t);
    char* (*getResultValueAsString)(uint64_t);
    char* (*getResultValueAsJson)(uint64_t);
    int32_t (*resultExists)(uint64_t);
} bridge;

static FARPROC Find(HMODULE module, const char* name) {
    FARPROC found = GetProcAddress(module, name);
    if (found == NULL) {
        fprintf(stderr, "export %s not found\n", name);
        ExitProcess(1);
    }
    return found;
}

/* Prints one result and deletes it. */
static void Show(const char* call, uint64_t handle) {
    char* message = bridge.getResultErrorMessage(handle);
    char* text = bridge.getResultValueAsString(handle);
    char* json = bridge.getResultValueAsJson(handle);
    printf("%-36s handle %llu  error %d  message %s  text %s  json %s\n", call, (unsigned long long)handle,
           bridge.resultIsError(handle), message ? message : "(null)", text ? text : "(null)", json ? json : "(null)");
    CoTaskMemFree(message);
    CoTaskMemFree(text);
    CoTaskMemFree(json);
    bridge.deleteResult(handle);
}

int main(void) {
    HMODULE module = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    uint64_t handle;
    if (module == NULL) {
        fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError());
        return 1;
    }
    bridge.deleteResult = (void (*)(uint64_t))(void*)Find(module, "deleteResult");
    bridge.resultIsError = (int32_t(*)(uint64_t))(void*)Find(module, "resultIsError");
    bridge.getResultErrorMessage = (char* (*)(uint64_t))(void*)Find(module, "getResultErrorMessage");
    bridge.getResultValueAsString = (char* (*)(uint64_t))(void*)Find(module, "getResultValueAsString");
    bridge.getResultValueAsJson = (char* (*)(uint64_t))(void*)Find(module, "getResultValueAsJson");
    bridge.resultExists = (int32_t(*)(uint64_t))(void*)Find(module, "resultExists");

    handle = ((NoArgumentExport)(void*)Find(module, "isRunningWithElevatedPermissions"))();
    Show("isRunningWithElevatedPermissions()", handle);
    printf("after deleteResult, resultExists(%llu) = %d\n", (unsigned long long)handle, bridge.resultExists(handle));

    FreeLibrary(module);
    printf("example host: done\n");
    return 0;
}
