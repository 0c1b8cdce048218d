/* A C host linked against the import library: the header compiles as C, the exports resolve at
   load time, and each one's address goes into a variable of the function-pointer type that the
   header declares for it, the same address that GetProcAddress finds. */
#include <objbase.h>
#include <stdio.h>
#include <string.h>

#include "korvanel_daemon_windows_bridge.h"

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* An export without its type, or with a type other than its declaration's, fails the build here
   (incompatible pointer types are errors for this program). */
static int CheckExportTypes(HMODULE library) {
    int count = 0;
#define KDWB_EXPORT_TYPE(name, Type)                                                        \
    {                                                                                       \
        Type typed = &name;                                                                 \
        check((void*)typed == (void*)GetProcAddress(library, #name), #name " by its type"); \
        ++count;                                                                            \
    }
#include "export_types.h"
#undef KDWB_EXPORT_TYPE
    return count;
}

int main(void) {
    OnChildProcessOutputCallbackDelegate output = NULL;
    OnChildProcessExitCallbackDelegate exited = NULL;
    uint64_t handle = isRunningWithElevatedPermissions();
    char* json = getResultValueAsJson(handle);
    HMODULE library = GetModuleHandleW(L"Korvanel-Daemon-Windows-Bridge.dll");
    (void)output;
    (void)exited;
    check(resultExists(handle) == 1, "result exists");
    check(resultIsError(handle) == 0, "no error");
    check(getResultErrorCode(handle) == 0, "no error code");
    check(json != NULL && strcmp(json, "true") == 0, "JSON is true");
    CoTaskMemFree(json);
    deleteResult(handle);
    check(resultExists(handle) == 0, "deleted");
    check(library != NULL, "the DLL is loaded");
    printf("%d exports checked against their types\n", CheckExportTypes(library));
    if (failures == 0) printf("C host: ok\n");
    return failures == 0 ? 0 : 1;
}
