#include "win32/ansi_text.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

namespace {

// The host's NUL-terminated text; a null pointer is absent text.
std::optional<std::string_view> HostBytes(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view bytes(text);
    if (bytes.size() > INT_MAX) throw Failure(u"Text argument is too long");
    return bytes;
}

// How many UTF-16 units the bytes (not empty, at most INT_MAX) make in the code page.
int WideUnits(UINT codePage, std::string_view bytes) {
    const int units = ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (units <= 0) ThrowLastError();
    return units;
}

// Writes the `units` UTF-16 units of the bytes in the code page.
void Widen(UINT codePage, std::string_view bytes, char16_t* out, int units) {
    if (::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), reinterpret_cast<wchar_t*>(out),
                              units) == 0) {
        ThrowLastError();
    }
}

}  // namespace

std::optional<std::u16string> FromAnsi(const char* text) {
    const auto bytes = HostBytes(text);
    if (!bytes) return std::nullopt;
    if (bytes->empty()) return std::u16string();
    const int units = WideUnits(CP_ACP, *bytes);
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    Widen(CP_ACP, *bytes, wide.data(), units);
    return wide;
}

std::optional<SecretText> SecretFromAnsi(const char* text) {
    const auto bytes = HostBytes(text);
    if (!bytes) return std::nullopt;
    if (bytes->empty()) return SecretText(u"");
    const int units = WideUnits(CP_ACP, *bytes);
    return SecretText(static_cast<std::size_t>(units), [&](char16_t* out) { Widen(CP_ACP, *bytes, out, units); });
}

std::string ToAnsi(std::u16string_view text) {
    if (text.empty()) return {};
    // ANSI code pages keep ASCII as it is: most texts need no conversion.
    if (std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; })) {
        return std::string(text.begin(), text.end());
    }
    if (text.size() > INT_MAX) throw Failure(u"Text is too long");
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    // UTF-8 takes every character, and WideCharToMultiByte refuses a default character for it.
    const bool utf8 = ::GetACP() == CP_UTF8;
    const char* defaultChar = utf8 ? nullptr : "?";
    const int bytes = ::WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, defaultChar, nullptr);
    if (bytes == 0) ThrowLastError();
    std::string ansi(static_cast<std::size_t>(bytes), '\0');
    if (::WideCharToMultiByte(CP_ACP, 0, wide, length, ansi.data(), bytes, defaultChar, nullptr) == 0) {
        ThrowLastError();
    }
    return ansi;
}

char* CopyToTaskMemory(std::u16string_view text) {
    const std::string ansi = ToAnsi(text);
    auto* copy = static_cast<char*>(::CoTaskMemAlloc(ansi.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, ansi.c_str(), ansi.size() + 1);
    return copy;
}

char* ToTaskMemory(const std::optional<std::u16string>& text) noexcept {
    if (!text) return nullptr;
    try {
        return CopyToTaskMemory(*text);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
