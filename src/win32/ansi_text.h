#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

// Text in: a NUL-terminated string in the ANSI code page; a null pointer is absent text.
std::optional<std::u16string> FromAnsi(const char* text);
// Text out in the ANSI code page: characters it lacks become a best-fit character or "?".
std::string ToAnsi(std::u16string_view text);
// A fresh CoTaskMemAlloc copy for the host to free with CoTaskMemFree; null for absent text or
// when no memory is left.
char* ToTaskMemory(const std::optional<std::u16string>& text) noexcept;

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
