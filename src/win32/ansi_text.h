#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secret_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// Bytes in `codePage` (CP_ACP: the ANSI code page) as text; throws when the system cannot
// convert them.
std::u16string FromCodePage(UINT codePage, std::string_view bytes);
// `text` in `codePage` (CP_ACP: the ANSI code page): characters it lacks become a best-fit
// character or "?" where the code page takes a default character, and what the system makes of
// them where it takes none. Throws when the system cannot convert the text.
std::string ToCodePage(UINT codePage, std::u16string_view text);
// Whether WideCharToMultiByte refuses a default character (and any flag) for `codePage`: the
// 7-bit code pages that shift between character sets, GB18030, ISCII, Symbol, UTF-7 and UTF-8.
bool TakesNoDefaultCharacter(UINT codePage) noexcept;
// The number of the code page that `codePage` stands for: CP_ACP is the ANSI code page's.
UINT ResolvedCodePage(UINT codePage) noexcept;

// The texts of the boundary are in the text code page that the host chose (text_code_page.h):
// 0, the ANSI code page, or 65001, UTF-8. Both keep ASCII as it is.

// Text in: a NUL-terminated string in `codePage`; a null pointer is absent text.
std::optional<std::u16string> FromHostText(const char* text, std::uint32_t codePage);
// A password in: the same conversion, made into the SecretText's own buffer, so that no other
// copy of the password is made.
std::optional<SecretText> SecretFromHostText(const char* text, std::uint32_t codePage);
// Text out in `codePage`.
std::string ToHostText(std::u16string_view text, std::uint32_t codePage);
// A fresh CoTaskMemAlloc copy in `codePage` for the host to free with CoTaskMemFree; throws when
// the conversion or the allocation fails.
char* CopyToTaskMemory(std::u16string_view text, std::uint32_t codePage);
// The same, null for absent text and on any failure.
char* ToTaskMemory(const std::optional<std::u16string>& text, std::uint32_t codePage) noexcept;

// The core's UTF-16 text as the wide strings of the Win32 calls (the same 16-bit units).
inline const wchar_t* WideText(const std::u16string& text) noexcept {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline const wchar_t* WideText(const SecretText& text) noexcept {
    return reinterpret_cast<const wchar_t*>(text.CString());
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
