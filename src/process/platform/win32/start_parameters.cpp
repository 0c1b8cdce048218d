#include "process/platform/win32/start_parameters.h"

#include <winternl.h>

#include <cstddef>
#include <cstdint>

#include "win32/nt_success.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

namespace {

// The 64-bit layouts, which a 64-bit library reads in every process, WOW64 ones included (each
// has a 64-bit block too). Only the fields read here are named.
struct RemoteUnicodeString {
    std::uint16_t length;  // bytes
    std::uint16_t maximumLength;
    std::uint32_t padding;
    std::uint64_t buffer;
};
constexpr std::size_t pebProcessParametersOffset = 0x20;
constexpr std::size_t parametersCurrentDirectoryOffset = 0x38;  // CURDIR.DosPath
constexpr std::size_t parametersCommandLineOffset = 0x70;
static_assert(sizeof(RemoteUnicodeString) == 16);

template <class T>
bool ReadRemote(HANDLE process, std::uint64_t address, T& value) noexcept {
    SIZE_T read = 0;
    return ::ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), &value, sizeof value, &read) &&
           read == sizeof value;
}

std::u16string ReadRemoteString(HANDLE process, std::uint64_t address) {
    RemoteUnicodeString text{};
    if (!ReadRemote(process, address, text) || text.buffer == 0 || text.length == 0) return {};
    std::u16string value(text.length / sizeof(char16_t), u'\0');
    SIZE_T read = 0;
    if (!::ReadProcessMemory(process, reinterpret_cast<LPCVOID>(text.buffer), value.data(),
                             value.size() * sizeof(char16_t), &read)) {
        return {};
    }
    value.resize(read / sizeof(char16_t));
    return value;
}

}  // namespace

ParametersBlock ReadParametersBlock(HANDLE process) noexcept {
    try {
        PROCESS_BASIC_INFORMATION basic{};
        ULONG length = 0;
        if (!NT_SUCCESS(::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &length)) ||
            basic.PebBaseAddress == nullptr) {
            return {};
        }
        std::uint64_t parameters = 0;
        const auto peb = reinterpret_cast<std::uint64_t>(basic.PebBaseAddress);
        if (!ReadRemote(process, peb + pebProcessParametersOffset, parameters) || parameters == 0) return {};
        ParametersBlock block;
        block.commandLine = ReadRemoteString(process, parameters + parametersCommandLineOffset);
        block.currentDirectory = ReadRemoteString(process, parameters + parametersCurrentDirectoryOffset);
        return block;
    } catch (...) {
        return {};  // no memory for the texts: they stay empty, as for a refused read
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32
