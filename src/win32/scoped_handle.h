#pragma once

#include <windows.h>

#include "win32/scoped_resource.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// A kernel handle. Calls that fail give either null or INVALID_HANDLE_VALUE, by call.
struct KernelHandleTraits : NullableTraits<HANDLE> {
    static bool IsValid(HANDLE handle) noexcept { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) noexcept { ::CloseHandle(handle); }
};

using ScopedHandle = ScopedResource<KernelHandleTraits>;

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
