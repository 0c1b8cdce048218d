#include "win32/system_library.h"

#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

FARPROC SystemFunction(const wchar_t* library, const char* function) {
    HMODULE module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) ThrowLastError();
    FARPROC address = ::GetProcAddress(module, function);
    if (address == nullptr) {
        const DWORD error = ::GetLastError();
        ::FreeLibrary(module);
        ThrowSystemError(error);
    }
    return address;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
