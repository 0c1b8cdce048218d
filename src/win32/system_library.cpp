#include "win32/system_library.h"

#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

FARPROC SystemFunction(const wchar_t* library, const char* function) {
    ScopedLibrary module(::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!module) ThrowLastError();
    FARPROC address = ::GetProcAddress(module.Get(), function);
    if (address == nullptr) ThrowLastError();
    module.Release();  // the reference that keeps the address valid
    return address;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
