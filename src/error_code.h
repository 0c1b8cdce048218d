#pragma once

#include <cstdint>

// The Win32 error codes that the library gives its own refusals, so that a host tells them apart
// by number as it tells the system's failures apart: each is the standard code nearest to what
// the refusal means. The values are the Windows headers' own; the portable core cannot include
// them, so they are named here once.
namespace Korvanel::Daemon::Windows::Bridge::ErrorCode {

inline constexpr std::uint32_t InvalidFunction = 1;           // ERROR_INVALID_FUNCTION
inline constexpr std::uint32_t FileNotFound = 2;              // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t AccessDenied = 5;              // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t InvalidHandle = 6;             // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t NotEnoughMemory = 8;           // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t InvalidData = 13;              // ERROR_INVALID_DATA
inline constexpr std::uint32_t NotSupported = 50;             // ERROR_NOT_SUPPORTED
inline constexpr std::uint32_t InvalidParameter = 87;         // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t InsufficientBuffer = 122;      // ERROR_INSUFFICIENT_BUFFER
inline constexpr std::uint32_t InvalidName = 123;             // ERROR_INVALID_NAME
inline constexpr std::uint32_t BadPathname = 161;             // ERROR_BAD_PATHNAME
inline constexpr std::uint32_t FilenameExceedsRange = 206;    // ERROR_FILENAME_EXCED_RANGE
inline constexpr std::uint32_t Directory = 267;               // ERROR_DIRECTORY: the name is not a directory's
inline constexpr std::uint32_t StoppedOnSymlink = 681;        // ERROR_STOPPED_ON_SYMLINK (not in mingw-w64 headers)
inline constexpr std::uint32_t OperationAborted = 995;        // ERROR_OPERATION_ABORTED
inline constexpr std::uint32_t NotFound = 1168;               // ERROR_NOT_FOUND
inline constexpr std::uint32_t UnidentifiedError = 1287;      // ERROR_UNIDENTIFIED_ERROR: the system gave no reason
inline constexpr std::uint32_t NoneMapped = 1332;             // ERROR_NONE_MAPPED
inline constexpr std::uint32_t AllottedSpaceExceeded = 1344;  // ERROR_ALLOTTED_SPACE_EXCEEDED: an access list is full
inline constexpr std::uint32_t InternalError = 1359;          // ERROR_INTERNAL_ERROR
inline constexpr std::uint32_t InvalidIndex = 1413;           // ERROR_INVALID_INDEX
inline constexpr std::uint32_t Timeout = 1460;                // ERROR_TIMEOUT
inline constexpr std::uint32_t InvalidState = 5023;           // ERROR_INVALID_STATE

}  // namespace Korvanel::Daemon::Windows::Bridge::ErrorCode
