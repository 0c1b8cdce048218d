#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "secret_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// A text argument of an export. At the boundary it holds the host's bytes as they came and is
// converted only when the work reads it, inside the call frame: a conversion that fails (a text
// longer than the platform converts, no memory left) is then the call's error result with its
// message, like any other failure of the work. The host's bytes are in the text code page that
// the export read when it was entered. The core's own callers and the tests pass text that is
// converted already.
class TextArgument {
public:
    // Turns the host's text in `codePage` into the core's; a null pointer is absent text. Throws
    // on failure.
    using Converter = std::optional<std::u16string> (*)(const char* text, std::uint32_t codePage);

    TextArgument(const char* hostText, Converter convert, std::uint32_t codePage) noexcept
        : hostText_(hostText), convert_(convert), codePage_(codePage) {}

    template <class Text>
    requires std::constructible_from<std::optional<std::u16string>, Text &&> TextArgument(Text&& text)
        : text_(std::forward<Text>(text)) {}  // NOLINT: implicit on purpose

    // The text as the work uses it; converts anew on each call.
    std::optional<std::u16string> Read() const { return convert_ != nullptr ? convert_(hostText_, codePage_) : text_; }

private:
    const char* hostText_ = nullptr;
    Converter convert_ = nullptr;
    std::uint32_t codePage_ = 0;
    std::optional<std::u16string> text_;
};

// A password argument of an export. At the boundary it holds the host's bytes as they came; the
// work reads them, inside the call frame like any text argument, straight into a SecretText, the
// one copy of the password in the library. The core's own callers and the tests pass text of
// their own, which this only views (it must outlive the call, as an argument does) until a read
// copies it into the SecretText.
class SecretArgument {
public:
    // Turns the host's text in `codePage` into a password; a null pointer is an absent one.
    // Throws on failure.
    using Converter = std::optional<SecretText> (*)(const char* text, std::uint32_t codePage);

    SecretArgument(const char* hostText, Converter convert, std::uint32_t codePage) noexcept
        : hostText_(hostText), convert_(convert), codePage_(codePage) {}

    SecretArgument(std::nullopt_t) noexcept {}  // NOLINT: implicit on purpose
    template <class Text>
    requires std::convertible_to<const Text&, std::u16string_view> SecretArgument(const Text& text)
    noexcept : text_(std::u16string_view(text)) {}  // NOLINT: implicit on purpose

    // The password as the work uses it; reads it anew on each call.
    std::optional<SecretText> Read() const {
        if (convert_ != nullptr) return convert_(hostText_, codePage_);
        if (text_) return SecretText(*text_);
        return std::nullopt;
    }

private:
    const char* hostText_ = nullptr;
    Converter convert_ = nullptr;
    std::uint32_t codePage_ = 0;
    std::optional<std::u16string_view> text_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
