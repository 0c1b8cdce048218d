#pragma once

#include <windows.h>

#include "win32/scoped_resource.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// Memory that a system call allocated for the caller to free with LocalFree: FormatMessageW's
// text, a security descriptor.
template <class Pointer>
struct LocalMemoryTraits : NullableTraits<Pointer> {
    static void Close(Pointer memory) noexcept { ::LocalFree(memory); }
};

template <class Pointer>
using ScopedLocalMemory = ScopedResource<LocalMemoryTraits<Pointer>>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
