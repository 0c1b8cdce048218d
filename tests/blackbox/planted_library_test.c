/* Libraries planted beside a host are not loaded in place of the system's. The test copies
   itself, the DLL and a planted pdh.dll and netapi32.dll into a fresh directory and runs the
   copy, which loads the DLL from there (with the search path altered to the DLL's folder, the
   host's folder being the same), makes it use both libraries, and checks its own module list. */
#include <windows.h>
#include <psapi.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static const wchar_t* const planted[] = {L"pdh.dll", L"netapi32.dll"};

/* The folder of this program, with its closing backslash. */
static void OwnFolder(wchar_t* folder, DWORD size) {
    DWORD length = GetModuleFileNameW(NULL, folder, size);
    while (length > 0 && folder[length - 1] != L'\\') --length;
    folder[length] = L'\0';
}

static int UnderWine(void) { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != NULL; }

/* In the copy: the DLL's use of both libraries, then the module list. */
static int RunPlanted(void) {
    typedef uint64_t (*ById)(int32_t);
    typedef uint64_t (*ByName)(const char*);
    typedef void (*Delete)(uint64_t);
    wchar_t folder[MAX_PATH], path[MAX_PATH], system[MAX_PATH];
    HMODULE modules[1024];
    DWORD needed = 0, i, count;
    int loaded[2] = {0, 0};
    HMODULE dll;
    OwnFolder(folder, MAX_PATH);
    swprintf(path, MAX_PATH, L"%lsKorvanel-Daemon-Windows-Bridge.dll", folder);
    dll = LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == NULL) {
        fprintf(stderr, "FAILED: the DLL does not load beside the planted libraries (%lu)\n", GetLastError());
        return 1;
    }
    {
        ById ram = (ById)(void (*)(void))GetProcAddress(dll, "getProcessResourceUsageRamMb");
        ByName exists = (ByName)(void (*)(void))GetProcAddress(dll, "operatingSystemUserExists");
        Delete deleteResult = (Delete)(void (*)(void))GetProcAddress(dll, "deleteResult");
        check(ram != NULL && exists != NULL && deleteResult != NULL, "the exports are found");
        if (failures != 0) return 1;
        deleteResult(ram((int32_t)GetCurrentProcessId()));
        deleteResult(exists("no-such-account-kdwb"));
    }
    GetSystemDirectoryW(system, MAX_PATH);
    check(K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed) != 0, "the module list is read");
    count = needed / sizeof(HMODULE);
    for (i = 0; i < count && i < sizeof modules / sizeof modules[0]; ++i) {
        wchar_t name[MAX_PATH];
        const wchar_t* file;
        size_t k;
        if (GetModuleFileNameW(modules[i], name, MAX_PATH) == 0) continue;
        file = wcsrchr(name, L'\\') != NULL ? wcsrchr(name, L'\\') + 1 : name;
        for (k = 0; k < 2; ++k) {
            if (_wcsicmp(file, planted[k]) != 0) continue;
            loaded[k] = 1;
            if (_wcsnicmp(name, system, wcslen(system)) != 0 || name[wcslen(system)] != L'\\') {
                fprintf(stderr, "FAILED: %ls was loaded from %ls\n", planted[k], name);
                ++failures;
            }
        }
    }
    /* The account lookup always needs netapi32; under Wine the memory figure comes from the
       performance counters' library only (and fails there), so pdh was needed too. */
    check(loaded[1], "netapi32.dll was used");
    if (UnderWine()) check(loaded[0], "pdh.dll was used");
    FreeLibrary(dll);
    if (failures == 0) printf("planted libraries: none loaded\n");
    return failures == 0 ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
    wchar_t folder[MAX_PATH], temp[MAX_PATH], directory[MAX_PATH], from[MAX_PATH], to[MAX_PATH], self[MAX_PATH];
    wchar_t commandLine[2 * MAX_PATH];
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    DWORD code = 1;
    size_t k;
    if (argc > 1 && wcscmp(argv[1], L"--planted") == 0) return RunPlanted();

    OwnFolder(folder, MAX_PATH);
    GetTempPathW(MAX_PATH, temp);
    swprintf(directory, MAX_PATH, L"%lskdwb-planted-%lu-%llu", temp, GetCurrentProcessId(),
             (unsigned long long)GetTickCount64());
    check(CreateDirectoryW(directory, NULL), "the test directory is made");
    GetModuleFileNameW(NULL, self, MAX_PATH);
    swprintf(to, MAX_PATH, L"%ls\\planted_library_test.exe", directory);
    check(CopyFileW(self, to, TRUE), "the host is copied");
    swprintf(from, MAX_PATH, L"%lsKorvanel-Daemon-Windows-Bridge.dll", folder);
    swprintf(to, MAX_PATH, L"%ls\\Korvanel-Daemon-Windows-Bridge.dll", directory);
    check(CopyFileW(from, to, TRUE), "the DLL is copied");
    swprintf(from, MAX_PATH, L"%lskdwb_planted.dll", folder);
    for (k = 0; k < 2; ++k) {
        swprintf(to, MAX_PATH, L"%ls\\%ls", directory, planted[k]);
        check(CopyFileW(from, to, TRUE), "a library is planted");
    }
    if (failures == 0) {
        ZeroMemory(&startup, sizeof startup);
        startup.cb = sizeof startup;
        swprintf(commandLine, 2 * MAX_PATH, L"\"%ls\\planted_library_test.exe\" --planted", directory);
        check(CreateProcessW(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, directory, &startup, &process),
              "the copy starts");
        if (failures == 0) {
            /* A copy that does not end is ended here, so that it holds no output open after the
               test has failed. */
            if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
                fprintf(stderr, "FAILED: the copy did not end within a minute\n");
                ++failures;
                TerminateProcess(process.hProcess, 1);
                WaitForSingleObject(process.hProcess, 10000);
            }
            GetExitCodeProcess(process.hProcess, &code);
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            check(code == 0, "the copy found no planted library loaded");
        }
    }
    swprintf(to, MAX_PATH, L"%ls\\planted_library_test.exe", directory);
    DeleteFileW(to);
    swprintf(to, MAX_PATH, L"%ls\\Korvanel-Daemon-Windows-Bridge.dll", directory);
    DeleteFileW(to);
    for (k = 0; k < 2; ++k) {
        swprintf(to, MAX_PATH, L"%ls\\%ls", directory, planted[k]);
        DeleteFileW(to);
    }
    RemoveDirectoryW(directory);
    if (failures == 0) printf("planted libraries: none loaded in the copy\n");
    return failures == 0 ? 0 : 1;
}
