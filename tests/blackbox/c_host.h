/* What the C hosts that load the library at run time share: their count of failed checks, the
   lookup of an export by name, and the helper's path beside the program. */
#ifndef KDWB_TESTS_C_HOST_H
#define KDWB_TESTS_C_HOST_H

#include <windows.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void Check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        fflush(stderr);
        ++failures;
    }
}

/* The export `name`; a missing one ends the program with 2. */
static void* Find(HMODULE library, const char* name) {
    FARPROC found = GetProcAddress(library, name);
    if (found == NULL) {
        fprintf(stderr, "export %s not found\n", name);
        ExitProcess(2);
    }
    return (void*)found;
}

/* The helper child's path, beside this program (tests use ASCII paths); 0 when it cannot be made. */
static inline int HelperPath(char path[MAX_PATH]) {
    char* slash;
    if (GetModuleFileNameA(NULL, path, MAX_PATH) == 0) return 0;
    slash = strrchr(path, '\\');
    if (slash == NULL || (size_t)(slash + 1 - path) + sizeof "kdwb_helper.exe" > MAX_PATH) return 0;
    strcpy(slash + 1, "kdwb_helper.exe");
    return 1;
}

#endif
