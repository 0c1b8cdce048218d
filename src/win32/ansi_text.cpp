#include "win32/ansi_text.h"

#include <objbase.h>

#include <algorithm>
#include <climits>
#include <new>

#include "win32/scoped_resource.h"
#include "win32/system_failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Win32 {

namespace {

// The host's NUL-terminated text; a null pointer is absent text.
std::optional<std::string_view> HostBytes(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view bytes(text);
    if (bytes.size() > INT_MAX) throw Failure(u"Text argument is too long", ERROR_INVALID_PARAMETER);
    return bytes;
}

// The length of a text that is not empty, as the conversion calls take it.
template <class Text>
int LengthOf(const Text& text) {
    if (text.size() > INT_MAX) throw Failure(u"Text is too long", ERROR_INVALID_PARAMETER);
    return static_cast<int>(text.size());
}

// How many UTF-16 units the bytes (not empty) make in the code page.
int WideUnits(UINT codePage, std::string_view bytes) {
    const int units = ::MultiByteToWideChar(codePage, 0, bytes.data(), LengthOf(bytes), nullptr, 0);
    if (units <= 0) ThrowLastError();
    return units;
}

// Writes the `units` UTF-16 units of the bytes in the code page.
void Widen(UINT codePage, std::string_view bytes, char16_t* out, int units) {
    if (::MultiByteToWideChar(codePage, 0, bytes.data(), LengthOf(bytes), reinterpret_cast<wchar_t*>(out), units) ==
        0) {
        ThrowLastError();
    }
}

// Writes `text` (not empty) in `codePage`: characters it lacks become a best-fit character or
// "?" where the code page takes a default character. `place(size)` gives where the `size` bytes go.
template <class Place>
void Narrow(UINT codePage, std::u16string_view text, Place&& place) {
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = LengthOf(text);
    const char* defaultChar = TakesNoDefaultCharacter(ResolvedCodePage(codePage)) ? nullptr : "?";
    const int size = ::WideCharToMultiByte(codePage, 0, wide, length, nullptr, 0, defaultChar, nullptr);
    if (size <= 0) ThrowLastError();
    char* out = place(static_cast<std::size_t>(size));
    if (::WideCharToMultiByte(codePage, 0, wide, length, out, size, defaultChar, nullptr) <= 0) ThrowLastError();
}

bool IsAscii(std::u16string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

// The host's copy of a text until it is handed over.
struct TaskMemoryTraits : NullableTraits<char*> {
    static void Close(char* memory) noexcept { ::CoTaskMemFree(memory); }
};

}  // namespace

bool TakesNoDefaultCharacter(UINT codePage) noexcept {
    switch (codePage) {
        case 42:     // Symbol
        case 50220:  // ISO-2022-JP and its variants
        case 50221:
        case 50222:
        case 50225:  // ISO-2022-KR
        case 50227:  // ISO-2022-CN
        case 50229:
        case 52936:  // HZ-GB2312
        case 54936:  // GB18030
        case CP_UTF7:
        case CP_UTF8: return true;
        default: return codePage >= 57002 && codePage <= 57011;  // ISCII
    }
}

UINT ResolvedCodePage(UINT codePage) noexcept { return codePage == CP_ACP ? ::GetACP() : codePage; }

std::u16string FromCodePage(UINT codePage, std::string_view bytes) {
    std::u16string text;
    if (bytes.empty()) return text;
    const int units = WideUnits(codePage, bytes);
    text.resize(static_cast<std::size_t>(units));
    Widen(codePage, bytes, text.data(), units);
    return text;
}

std::string ToCodePage(UINT codePage, std::u16string_view text) {
    std::string bytes;
    if (text.empty()) return bytes;
    Narrow(codePage, text, [&](std::size_t size) {
        bytes.resize(size);
        return bytes.data();
    });
    return bytes;
}

std::optional<std::u16string> FromHostText(const char* text, std::uint32_t codePage) {
    const auto bytes = HostBytes(text);
    if (!bytes) return std::nullopt;
    return FromCodePage(codePage, *bytes);
}

std::optional<SecretText> SecretFromHostText(const char* text, std::uint32_t codePage) {
    const auto bytes = HostBytes(text);
    if (!bytes) return std::nullopt;
    if (bytes->empty()) return SecretText(u"");
    const int units = WideUnits(codePage, *bytes);
    return SecretText(static_cast<std::size_t>(units), [&](char16_t* out) { Widen(codePage, *bytes, out, units); });
}

std::string ToHostText(std::u16string_view text, std::uint32_t codePage) {
    // ANSI code pages and UTF-8 keep ASCII as it is: most texts need no conversion.
    if (IsAscii(text)) return std::string(text.begin(), text.end());
    return ToCodePage(codePage, text);
}

char* CopyToTaskMemory(std::u16string_view text, std::uint32_t codePage) {
    // Converted straight into the host's copy: the one allocation is the copy itself.
    ScopedResource<TaskMemoryTraits> copy;
    const auto allocate = [&](std::size_t size) {
        copy.Reset(static_cast<char*>(::CoTaskMemAlloc(size + 1)));
        if (!copy) throw std::bad_alloc();
        copy.Get()[size] = '\0';
        return copy.Get();
    };
    if (IsAscii(text)) {
        std::copy(text.begin(), text.end(), allocate(text.size()));
    } else {
        Narrow(codePage, text, allocate);
    }
    return copy.Release();
}

char* ToTaskMemory(const std::optional<std::u16string>& text, std::uint32_t codePage) noexcept {
    if (!text) return nullptr;
    try {
        return CopyToTaskMemory(*text, codePage);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Win32
