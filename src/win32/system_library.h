#pragma once

#include <windows.h>

#include "win32/scoped_resource.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// One reference to a loaded library (or to one loaded as data), freed with FreeLibrary.
struct LibraryTraits : NullableTraits<HMODULE> {
    static void Close(HMODULE module) noexcept { ::FreeLibrary(module); }
};

using ScopedLibrary = ScopedResource<LibraryTraits>;

// The address of `function` in the system DLL `library`, which is loaded from the system
// directory only, never from the program's or the current directory. Each successful call keeps
// one reference to the library for the process's life, so that the address stays valid; callers
// that ask more than once keep the address instead. Fails with the system's message when the
// library or the function cannot be found.
FARPROC SystemFunction(const wchar_t* library, const char* function);

// The same, as a pointer of the function's own type.
template <class Function>
Function SystemFunctionAs(const wchar_t* library, const char* function) {
    // Through the generic function pointer type, which any function pointer converts to and from.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(SystemFunction(library, function)));
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32

// The function `name` of the system DLL `library`, typed as its header declares it, for the
// libraries that are declared but not imported: the name is spelled once, for both.
#define KDWB_SYSTEM_FUNCTION(library, name) \
    ::Korvanel::Daemon::Windows::Bridge::Win32::SystemFunctionAs<decltype(&::name)>(library, #name)
