#include <windows.h>

#include "result/regional_format.h"
#include "win32/ansi_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

namespace {

// Reads one text of the user locale; `fallback` when the locale gives none.
std::u16string LocaleText(LCTYPE type, std::u16string_view fallback) {
    wchar_t buffer[LOCALE_NAME_MAX_LENGTH + 32]{};
    const int length = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, buffer, static_cast<int>(std::size(buffer)));
    if (length <= 1) return std::u16string(fallback);  // the length counts the closing NUL
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(length - 1));
}

// Whether the host reads `text` back as it is after the conversion of text out to `codePage`.
// Best fit can turn a symbol into a digit: Wine's infinity "\u221e" becomes "8" in code page
// 1252, which would read back as the number 8.
bool Survives(const std::u16string& text, std::uint32_t codePage) noexcept {
    try {
        return Win32::FromHostText(Win32::ToHostText(text, codePage).c_str(), codePage) == text;
    } catch (...) {
        return false;
    }
}

// The locale's text for a value that has no digits, or `plain` when the host could not read it.
std::u16string SymbolText(LCTYPE type, std::u16string_view plain, std::uint32_t codePage) {
    std::u16string text = LocaleText(type, plain);
    return Survives(text, codePage) ? text : std::u16string(plain);
}

// The user locale, read anew for each conversion so that a change by the user takes effect.
class UserLocaleFormat final : public RegionalFormat {
public:
    NumberFormat Current(std::uint32_t textCodePage) override {
        NumberFormat format;
        format.decimalSeparator = LocaleText(LOCALE_SDECIMAL, u".");
        format.groupSeparator = LocaleText(LOCALE_STHOUSAND, u",");
        format.negativeSign = LocaleText(LOCALE_SNEGATIVESIGN, u"-");
        // Most locales give no positive sign; "+" is then the one accepted.
        format.positiveSign = LocaleText(LOCALE_SPOSITIVESIGN, u"+");
        format.nanSymbol = SymbolText(LOCALE_SNAN, u"NaN", textCodePage);
        format.positiveInfinity = SymbolText(LOCALE_SPOSINFINITY, u"Infinity", textCodePage);
        format.negativeInfinity = SymbolText(LOCALE_SNEGINFINITY, u"-Infinity", textCodePage);
        return format;
    }
};

}  // namespace

}  // namespace Korvanel::Daemon::Windows::Bridge::Result

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::Result::UserLocaleFormat platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::Result::RegionalFormat&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::Result::RegionalFormat>::Platform() {
    return platform;
}
