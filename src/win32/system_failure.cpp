#include "win32/system_failure.h"

#include "ascii_text.h"
#include "win32/local_memory.h"
#include "win32/system_library.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

namespace {

std::u16string Trimmed(std::u16string text) {
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) {
        text.pop_back();
    }
    if (!text.empty() && text.back() == u'.') text.pop_back();
    return text;
}

std::optional<std::u16string> Format(DWORD code, HMODULE source) {
    ScopedLocalMemory<wchar_t*> buffer;
    const DWORD from = source != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the allocated text's address.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | from | FORMAT_MESSAGE_IGNORE_INSERTS, source,
                                          code, 0, reinterpret_cast<wchar_t*>(buffer.Receive()), 0, nullptr);
    if (length == 0 || !buffer) return std::nullopt;
    return Trimmed(std::u16string(reinterpret_cast<const char16_t*>(buffer.Get()), length));
}
}  // namespace

std::optional<std::u16string> TrySystemMessage(DWORD code) { return Format(code, nullptr); }

std::optional<std::u16string> TryModuleMessage(DWORD code, const wchar_t* module) {
    wchar_t directory[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::nullopt;
    std::wstring path(directory, length);
    path += L'\\';
    path += module;
    const ScopedLibrary messages(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!messages) return std::nullopt;
    return Format(code, messages.Get());
}

std::u16string SystemMessage(DWORD code) {
    if (auto message = TrySystemMessage(code)) return std::move(*message);
    std::u16string fallback = u"System error ";
    AppendDecimal(fallback, code);
    return fallback;
}

Failure SystemFailure(DWORD code) {
    // A call that failed without setting its last error gave no reason; the system's text for 0
    // would report the failure as a success.
    if (code == ERROR_SUCCESS) return Failure(u"The system gave no reason", ErrorCode::UnidentifiedError);
    return Failure(SystemMessage(code), code,
                   code == ERROR_ACCESS_DENIED ? Failure::Kind::AccessDenied : Failure::Kind::General);
}

std::u16string HexCode(DWORD code) {
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text = u"0x";
    for (int shift = 28; shift >= 0; shift -= 4) text.push_back(digits[(code >> shift) & 0xF]);
    return text;
}

Failure SourcedFailure(std::u16string_view source, DWORD code, std::optional<std::u16string> text) {
    std::u16string message(source);
    message += u' ';
    message += HexCode(code);
    if (text && !text->empty()) {
        message += u": ";
        message += *text;
    }
    return Failure(std::move(message), code);
}

void ThrowLastError() { ThrowSystemError(::GetLastError()); }

void ThrowSystemError(DWORD code) { throw SystemFailure(code); }

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
