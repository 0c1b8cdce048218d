#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "secret_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// Text in: a NUL-terminated string in the ANSI code page; a null pointer is absent text.
std::optional<std::u16string> FromAnsi(const char* text);
// A password in: the same conversion, made into the SecretText's own buffer, so that no other
// copy of the password is made.
std::optional<SecretText> SecretFromAnsi(const char* text);
// Text out in the ANSI code page: characters it lacks become a best-fit character or "?".
std::string ToAnsi(std::u16string_view text);
// A fresh CoTaskMemAlloc copy in the ANSI code page for the host to free with CoTaskMemFree;
// throws when the conversion or the allocation fails.
char* CopyToTaskMemory(std::u16string_view text);
// The same, null for absent text and on any failure.
char* ToTaskMemory(const std::optional<std::u16string>& text) noexcept;

// The core's UTF-16 text as the wide strings of the Win32 calls (the same 16-bit units).
inline const wchar_t* WideText(const std::u16string& text) noexcept {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline const wchar_t* WideText(const SecretText& text) noexcept {
    return reinterpret_cast<const wchar_t*>(text.CString());
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
