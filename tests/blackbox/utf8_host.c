/* A host whose ANSI code page is UTF-8 (the example host's manifest) and that has no console,
   as a service has none: "caf\u00E9 \u20AC" goes to a child as UTF-8 in its arguments and its
   input and comes back as UTF-8 from its output, and the child's record shows the argument. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "c_host.h"
#include "korvanel_daemon_windows_bridge.h"

static const char text[] = "caf\xC3\xA9 \xE2\x82\xAC"; /* "café €" in UTF-8 */
static CRITICAL_SECTION guard;
static char lines[4][64];
static volatile LONG lineCount = 0;

static void OnOutput(const char* value, int32_t isError) {
    (void)isError;
    EnterCriticalSection(&guard);
    if (lineCount < 4) {
        strncpy(lines[lineCount], value, sizeof lines[0] - 1);
        ++lineCount;
    }
    LeaveCriticalSection(&guard);
}

int main(void) {
    char helper[MAX_PATH];
    char arguments[64];
    char* json;
    HMODULE library;
    uint64_t (*spawn)(const char*, const char*, const char*);
    uint64_t (*byId)(int32_t);
    uint64_t (*sendInput)(int32_t, const char*);
    uint64_t (*onOutput)(int32_t, OnChildProcessOutputCallbackDelegate);
    int32_t (*isError)(uint64_t);
    int32_t (*asInteger)(uint64_t);
    char* (*asJson)(uint64_t);
    void (*deleteResult)(uint64_t);
    uint64_t result;
    int32_t child;

    InitializeCriticalSection(&guard);
    /* A service has no console; the pipes then carry the ANSI code page, UTF-8 here. */
    FreeConsole();
    printf("ANSI code page %u\n", GetACP());
    Check(GetACP() == CP_UTF8, "the manifest makes the ANSI code page UTF-8");
    if (!HelperPath(helper)) return 2;

    library = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (library == NULL) {
        fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError());
        return 2;
    }
    spawn = (uint64_t(*)(const char*, const char*, const char*))Find(library, "spawnChildProcess");
    sendInput = (uint64_t(*)(int32_t, const char*))Find(library, "childProcessSendInput");
    onOutput = (uint64_t(*)(int32_t, OnChildProcessOutputCallbackDelegate))Find(library, "onChildProcessOutput");
    isError = (int32_t(*)(uint64_t))Find(library, "resultIsError");
    asInteger = (int32_t(*)(uint64_t))Find(library, "getResultValueAsInteger");
    asJson = (char* (*)(uint64_t))Find(library, "getResultValueAsJson");
    deleteResult = (void (*)(uint64_t))Find(library, "deleteResult");

    /* The child writes its arguments, then reads one line and writes it back. */
    snprintf(arguments, sizeof arguments, "utf8-echo %s", text);
    result = spawn(helper, arguments, NULL);
    if (isError(result)) {
        fprintf(stderr, "the child did not start\n");
        return 2;
    }
    child = asInteger(result);
    deleteResult(result);
    deleteResult(onOutput(child, OnOutput));

    byId = (uint64_t(*)(int32_t))Find(library, "getProcess");
    result = byId(child);
    json = asJson(result);
    Check(json != NULL && strstr(json, "\"caf\\u00e9\",\"\\u20ac\"") != NULL, "the child's record holds the argument");
    if (json != NULL) printf("getProcess: %s\n", json);
    CoTaskMemFree(json);
    deleteResult(result);

    result = sendInput(child, text);
    Check(!isError(result), "the input written");
    deleteResult(result);
    byId = (uint64_t(*)(int32_t))Find(library, "deleteChildProcess");
    deleteResult(byId(child));

    EnterCriticalSection(&guard);
    Check(lineCount == 2, "two lines");
    Check(lineCount >= 1 && strcmp(lines[0], text) == 0, "the argument back from the child's output");
    Check(lineCount >= 2 && strcmp(lines[1], text) == 0, "the input back from the child's output");
    LeaveCriticalSection(&guard);
    FreeLibrary(library);
    if (failures == 0) printf("UTF-8 host: ok\n");
    return failures == 0 ? 0 : 1;
}
