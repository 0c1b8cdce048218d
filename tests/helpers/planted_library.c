/* A library with the name of a system DLL, put beside a test host: a host that loads it in the
   system's copy's place shows it in its module list. It does nothing else. */
#include <windows.h>

__declspec(dllexport) int KdwbPlantedLibrary(void) { return 1; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
