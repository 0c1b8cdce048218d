#pragma once

#include <windows.h>
#include <winternl.h>

// The Windows SDK's winternl.h leaves NT_SUCCESS to ntdef.h; mingw-w64's defines it.
#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#endif
