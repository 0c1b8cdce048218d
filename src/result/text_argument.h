#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>

#include "secret_text.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// A text argument of an export. At the boundary it holds the host's bytes as they came and is
// converted only when the work reads it, inside the call frame: a conversion that fails (a text
// longer than the platform converts, no memory left) is then the call's error result with its
// message, like any other failure of the work. The core's own callers and the tests pass text
// that is converted already.
class TextArgument {
public:
    // Turns the host's text into the core's; a null pointer is absent text. Throws on failure.
    using Converter = std::optional<std::u16string> (*)(const char* text);

    TextArgument(const char* hostText, Converter convert) noexcept : hostText_(hostText), convert_(convert) {}

    template <class Text>
        requires std::constructible_from<std::optional<std::u16string>, Text&&>
    TextArgument(Text&& text) : text_(std::forward<Text>(text)) {}  // NOLINT: implicit on purpose

    // The text as the work uses it; converts anew on each call.
    std::optional<std::u16string> Read() const { return convert_ != nullptr ? convert_(hostText_) : text_; }

private:
    const char* hostText_ = nullptr;
    Converter convert_ = nullptr;
    std::optional<std::u16string> text_;
};

// A password argument read for one call: the converted copy is wiped when this goes away.
class PasswordArgument {
public:
    explicit PasswordArgument(const TextArgument& argument) : text_(argument.Read()) {}
    ~PasswordArgument() {
        if (text_) WipeUnits(text_->data(), text_->size());
    }
    PasswordArgument(const PasswordArgument&) = delete;
    PasswordArgument& operator=(const PasswordArgument&) = delete;

    const std::optional<std::u16string>& Get() const noexcept { return text_; }

private:
    std::optional<std::u16string> text_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
