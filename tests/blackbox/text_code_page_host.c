/* A host without a manifest, whose ANSI code page is the system's (1252 under Wine), and without
   a console, as a service has none, so that a child's pipes carry the ANSI code page. Run as
   "utf8", it chooses UTF-8 for the library's texts and exchanges "caf\u00E9 \u20AC" in UTF-8
   through a program name, an argument, a working directory with "\u00E9", input and an account
   name, and reads it back from the child's lines, the child's record and error messages; run as
   "ansi", it makes no choice and exchanges the same text in the ANSI code page. It finds the
   exports through the header's function-pointer types, as a host that loads the DLL would. */
#include <windows.h>
#include <lm.h>
#include <objbase.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "c_host.h"
#include "korvanel_daemon_windows_bridge.h"

static struct {
    SetTextCodePageFunction setTextCodePage;
    SpawnChildProcessFunction spawn;
    SpawnChildProcessAsUserFunction spawnAsUser;
    GetProcessFunction getProcess;
    ChildProcessSendInputFunction sendInput;
    OnChildProcessOutputFunction onOutput;
    DeleteChildProcessFunction deleteChild;
    KillChildProcessFunction killChild;
    AssignOperatingSystemUserPermissionsFunction assignPermissions;
    CreateOperatingSystemUserFunction createUser;
    OperatingSystemUserExistsFunction userExists;
    DeleteOperatingSystemUserFunction deleteUser;
    ResultIsErrorFunction isError;
    GetResultErrorCodeFunction errorCode;
    GetResultErrorMessageFunction errorMessage;
    GetResultValueAsIntegerFunction asInteger;
    GetResultValueAsBooleanFunction asBoolean;
    GetResultValueAsJsonFunction asJson;
    DeleteResultFunction deleteResult;
} dll;

/* The code page of this run's texts, and "caf\u00E9 \u20AC" in it. */
static UINT codePage;
static char text[32];

static CRITICAL_SECTION guard;
static char lines[8][MAX_PATH * 3];
static int lineCount = 0;

static void OnOutput(const char* value, int32_t isError) {
    (void)isError;
    EnterCriticalSection(&guard);
    if (lineCount < 8) {
        snprintf(lines[lineCount], sizeof lines[0], "%s", value);
        ++lineCount;
    }
    LeaveCriticalSection(&guard);
}

/* `wide` in this run's code page. */
static void Narrow(const wchar_t* wide, char* out, int size) {
    if (WideCharToMultiByte(codePage, 0, wide, -1, out, size, NULL, NULL) == 0) out[0] = '\0';
}

/* Whether `text` ends with `end`. */
static int EndsWith(const char* text, const char* end) {
    const size_t length = strlen(text), endLength = strlen(end);
    return length >= endLength && strcmp(text + length - endLength, end) == 0;
}

/* A result's message (empty for none), and the result deleted unless `keep`. */
static void MessageOf(uint64_t result, char* out, size_t size, int keep) {
    char* message = dll.errorMessage(result);
    snprintf(out, size, "%s", message != NULL ? message : "");
    CoTaskMemFree(message);
    if (!keep) dll.deleteResult(result);
}

/* The integer a call stored; -1 for an error, whose message is shown. */
static int32_t IntegerOf(uint64_t result, const char* what) {
    int32_t value = -1;
    if (dll.isError(result)) {
        char message[512];
        MessageOf(result, message, sizeof message, 1);
        fprintf(stderr, "%s: error %d: %s\n", what, dll.errorCode(result), message);
    } else {
        value = dll.asInteger(result);
    }
    dll.deleteResult(result);
    return value;
}

static void ChooseUtf8(void) {
    uint64_t result;
    Check(IntegerOf(dll.setTextCodePage(CP_UTF8), "choose UTF-8") == 0, "the choice before is the ANSI code page");
    result = dll.setTextCodePage(1252);
    Check(dll.isError(result) && dll.errorCode(result) == ERROR_INVALID_PARAMETER, "a third code page is refused");
    dll.deleteResult(result);
    Check(IntegerOf(dll.setTextCodePage(CP_UTF8), "choose UTF-8 again") == CP_UTF8, "the refusal changed nothing");
}

/* The child started from a copy of the helper named "kdwb caf\u00E9 \u20AC.exe" in a directory
   "kdwb \u00E9 MODE", through every text in this run's code page. */
static void ThroughAChild(const wchar_t* mode) {
    wchar_t helper[MAX_PATH], directory[MAX_PATH], program[MAX_PATH];
    char directoryText[MAX_PATH * 3], programText[MAX_PATH * 3], arguments[64];
    wchar_t* slash;
    char* json;
    uint64_t result;
    int32_t child;

    GetModuleFileNameW(NULL, helper, MAX_PATH);
    slash = wcsrchr(helper, L'\\');
    swprintf(directory, MAX_PATH, L"%.*ls\\kdwb \u00E9 %ls", (int)(slash - helper), helper, mode);
    swprintf(program, MAX_PATH, L"%ls\\kdwb caf\u00E9 \u20AC.exe", directory);
    wcscpy(slash + 1, L"kdwb_helper.exe");
    CreateDirectoryW(directory, NULL);
    if (!CopyFileW(helper, program, FALSE)) {
        fprintf(stderr, "the helper could not be copied: %lu\n", GetLastError());
        ++failures;
        return;
    }
    Narrow(directory, directoryText, sizeof directoryText);
    Narrow(program, programText, sizeof programText);
    snprintf(arguments, sizeof arguments, "ansi-echo %s", text);

    child = IntegerOf(dll.spawn(programText, arguments, directoryText), "spawn");
    if (child <= 0) {
        ++failures;
        return;
    }
    dll.deleteResult(dll.onOutput(child, OnOutput));
    result = dll.getProcess(child);
    json = dll.asJson(result);
    Check(json != NULL && strstr(json, "kdwb caf\\u00e9 \\u20ac.exe\"") != NULL, "the record's program");
    Check(json != NULL && strstr(json, "kdwb \\u00e9 ") != NULL, "the record's working directory");
    Check(json != NULL && strstr(json, "[\"ansi-echo\",\"caf\\u00e9\",\"\\u20ac\"]") != NULL, "the record's arguments");
    if (json != NULL) printf("getProcess: %s\n", json);
    CoTaskMemFree(json);
    dll.deleteResult(result);

    Check(IntegerOf(dll.sendInput(child, text), "input") == 0, "the input written");
    Check(IntegerOf(dll.deleteChild(child), "delete") == 0, "the child's exit announced");

    EnterCriticalSection(&guard);
    Check(lineCount == 4, "four lines");
    Check(lineCount >= 1 && strcmp(lines[0], directoryText) == 0, "the working directory from the child");
    Check(lineCount >= 2 && strcmp(lines[1], programText) == 0, "the program's name from the child");
    Check(lineCount >= 3 && strcmp(lines[2], text) == 0, "the argument from the child");
    Check(lineCount >= 4 && strcmp(lines[3], text) == 0, "the input from the child");
    for (int i = 0; i < lineCount; ++i) printf("line %d: %s\n", i, lines[i]);
    LeaveCriticalSection(&guard);

    /* Under an account of that name that does not exist the start fails: with the system's
       logon failure, or, where the system gives no reason (Wine's secondary logon is a stub),
       with the library's words, which name the account as it was given. */
    result = dll.spawnAsUser(programText, "exit 0", NULL, text, "Pw-4711!x");
    if (dll.isError(result)) {
        const int32_t code = dll.errorCode(result);
        char message[512], expected[512];
        MessageOf(result, message, sizeof message, 0);
        printf("under the account: %d %s\n", code, message);
        snprintf(expected, sizeof expected,
                 "The child process could not be started under the account %s, and the system gave no reason", text);
        Check(code == ERROR_LOGON_FAILURE || (code == ERROR_UNIDENTIFIED_ERROR && EndsWith(message, expected)),
              "the start under the account refused, naming the account");
    } else {
        child = dll.asInteger(result);
        dll.deleteResult(result);
        dll.deleteResult(dll.killChild(child));
        dll.deleteResult(dll.deleteChild(child));
    }
    DeleteFileW(program);
    RemoveDirectoryW(directory);
}

/* An account "kdwb caf\u00E9 \u20AC MODE-LETTER": created, found under its own name by the
   system, found by the library, deleted. */
static void ThroughAnAccount(const wchar_t* mode) {
    wchar_t wideName[32];
    char name[64];
    LPBYTE info = NULL;
    swprintf(wideName, 32, L"kdwb caf\u00E9 \u20AC %lc", mode[0]);
    Narrow(wideName, name, sizeof name);
    if (IntegerOf(dll.createUser(name, "Pw-4711!x"), "create the account") != 0) {
        ++failures;
        return;
    }
    Check(NetUserGetInfo(NULL, wideName, 0, &info) == NERR_Success, "the system knows the account by its name");
    if (info != NULL) NetApiBufferFree(info);
    Check(IntegerOf(dll.userExists(name), "the account exists") == 1, "the library finds the account");
    Check(IntegerOf(dll.deleteUser(name), "delete the account") == 0, "the account deleted");
    Check(IntegerOf(dll.userExists(name), "the account is gone") == 0, "the account is gone");
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    const int utf8 = strcmp(mode, "utf8") == 0;
    char message[512], expected[512];
    uint64_t refused;
    HMODULE library;

    if (!utf8 && strcmp(mode, "ansi") != 0) {
        fprintf(stderr, "usage: text_code_page_host utf8|ansi\n");
        return 2;
    }
    InitializeCriticalSection(&guard);
    FreeConsole();
    printf("ANSI code page %u\n", GetACP());
    Check(GetACP() != CP_UTF8, "without a manifest the ANSI code page is the system's");

    library = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (library == NULL) {
        fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError());
        return 2;
    }
#define FIND(field, Type, name) dll.field = (Type)Find(library, name)
    FIND(setTextCodePage, SetTextCodePageFunction, "setTextCodePage");
    FIND(spawn, SpawnChildProcessFunction, "spawnChildProcess");
    FIND(spawnAsUser, SpawnChildProcessAsUserFunction, "spawnChildProcessAsUser");
    FIND(getProcess, GetProcessFunction, "getProcess");
    FIND(sendInput, ChildProcessSendInputFunction, "childProcessSendInput");
    FIND(onOutput, OnChildProcessOutputFunction, "onChildProcessOutput");
    FIND(deleteChild, DeleteChildProcessFunction, "deleteChildProcess");
    FIND(killChild, KillChildProcessFunction, "killChildProcess");
    FIND(assignPermissions, AssignOperatingSystemUserPermissionsFunction, "assignOperatingSystemUserPermissions");
    FIND(createUser, CreateOperatingSystemUserFunction, "createOperatingSystemUser");
    FIND(userExists, OperatingSystemUserExistsFunction, "operatingSystemUserExists");
    FIND(deleteUser, DeleteOperatingSystemUserFunction, "deleteOperatingSystemUser");
    FIND(isError, ResultIsErrorFunction, "resultIsError");
    FIND(errorCode, GetResultErrorCodeFunction, "getResultErrorCode");
    FIND(errorMessage, GetResultErrorMessageFunction, "getResultErrorMessage");
    FIND(asInteger, GetResultValueAsIntegerFunction, "getResultValueAsInteger");
    FIND(asBoolean, GetResultValueAsBooleanFunction, "getResultValueAsBoolean");
    FIND(asJson, GetResultValueAsJsonFunction, "getResultValueAsJson");
    FIND(deleteResult, DeleteResultFunction, "deleteResult");
#undef FIND

    if (utf8) ChooseUtf8();
    codePage = utf8 ? CP_UTF8 : CP_ACP;
    Narrow(L"caf\u00E9 \u20AC", text, sizeof text);

    /* The library's own words hold the text as it was given. */
    refused = dll.assignPermissions("kdwb", text);
    MessageOf(refused, message, sizeof message, 1);
    snprintf(expected, sizeof expected,
             "The directory path \"%s\" is relative: give a full path on a drive of this machine, as C:\\data", text);
    Check(strcmp(message, expected) == 0, "the refusal's message holds the path");
    Check(dll.errorCode(refused) == ERROR_BAD_PATHNAME, "the refusal's code");

    ThroughAChild(utf8 ? L"utf8" : L"ansi");
    ThroughAnAccount(utf8 ? L"utf8" : L"ansi");

    if (utf8) {
        /* Back to the ANSI code page, at any time: the message stored before now reads in it. */
        Check(IntegerOf(dll.setTextCodePage(0), "choose the ANSI code page") == CP_UTF8, "the choice before is UTF-8");
        MessageOf(refused, message, sizeof message, 1);
        Check(strstr(message, "\"caf\xE9 \x80\"") != NULL, "the stored message read in the ANSI code page");
    }
    dll.deleteResult(refused);
    FreeLibrary(library);
    if (failures == 0) printf("text code page host %s: ok\n", mode);
    return failures == 0 ? 0 : 1;
}
