#include "win32/system_failure.h"

#include "ascii_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

namespace {
// LocalFree on scope exit for the buffer that FormatMessageW allocates.
struct LocalBuffer {
    wchar_t* text = nullptr;
    ~LocalBuffer() {
        if (text != nullptr) ::LocalFree(text);
    }
};

std::u16string Trimmed(std::u16string text) {
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) {
        text.pop_back();
    }
    if (!text.empty() && text.back() == u'.') text.pop_back();
    return text;
}

std::optional<std::u16string> Format(DWORD code, HMODULE source) {
    LocalBuffer buffer;
    const DWORD from = source != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | from | FORMAT_MESSAGE_IGNORE_INSERTS, source,
                                          code, 0, reinterpret_cast<wchar_t*>(&buffer.text), 0, nullptr);
    if (length == 0 || buffer.text == nullptr) return std::nullopt;
    return Trimmed(std::u16string(reinterpret_cast<const char16_t*>(buffer.text), length));
}
}  // namespace

std::optional<std::u16string> TrySystemMessage(DWORD code) { return Format(code, nullptr); }

std::optional<std::u16string> TryModuleMessage(DWORD code, const wchar_t* module) {
    HMODULE messages = ::LoadLibraryExW(module, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (messages == nullptr) return std::nullopt;
    auto message = Format(code, messages);
    ::FreeLibrary(messages);
    return message;
}

std::u16string SystemMessage(DWORD code) {
    if (auto message = TrySystemMessage(code)) return std::move(*message);
    std::u16string fallback = u"System error ";
    AppendDecimal(fallback, code);
    return fallback;
}

Failure SystemFailure(DWORD code) {
    return Failure(SystemMessage(code), code,
                   code == ERROR_ACCESS_DENIED ? Failure::Kind::AccessDenied : Failure::Kind::General);
}

void ThrowLastError() { ThrowSystemError(::GetLastError()); }

void ThrowSystemError(DWORD code) { throw SystemFailure(code); }

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
