/* A C host linked against the import library: the header compiles as C and the exports
   resolve at load time. */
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

int main(void) {
    OnChildProcessOutputCallbackDelegate output = NULL;
    OnChildProcessExitCallbackDelegate exited = NULL;
    uint64_t handle = isRunningWithElevatedPermissions();
    char* json = getResultValueAsJson(handle);
    (void)output;
    (void)exited;
    check(resultExists(handle) == 1, "result exists");
    check(resultIsError(handle) == 0, "no error");
    check(json != NULL && strcmp(json, "true") == 0, "JSON is true");
    CoTaskMemFree(json);
    deleteResult(handle);
    check(resultExists(handle) == 0, "deleted");
    if (failures == 0) printf("C host: ok\n");
    return failures == 0 ? 0 : 1;
}
