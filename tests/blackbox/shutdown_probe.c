/* Asks for a real shutdown through the DLL and prints what the host gets back. Run only in a
   throwaway Wine prefix, whose session the request ends. */
#include <windows.h>
#include <objbase.h>
#include <stdio.h>

#include "korvanel_daemon_windows_bridge.h"

int main(void) {
    HMODULE bridge = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    uint64_t (*shutdown)(void);
    int32_t (*isError)(uint64_t);
    char* (*message)(uint64_t);
    uint64_t handle;
    char* text;
    if (bridge == NULL) return 2;
    shutdown = (uint64_t(*)(void))(void*)GetProcAddress(bridge, "shutdownOperatingSystem");
    isError = (int32_t(*)(uint64_t))(void*)GetProcAddress(bridge, "resultIsError");
    message = (char* (*)(uint64_t))(void*)GetProcAddress(bridge, "getResultErrorMessage");
    handle = shutdown();
    text = message(handle);
    printf("handle=%llu error=%d message=%s\n", (unsigned long long)handle, isError(handle), text ? text : "(null)");
    fflush(stdout);
    CoTaskMemFree(text);
    return 0;
}
