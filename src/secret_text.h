#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace Korvanel::Daemon::Windows::Bridge {

// Overwrites `count` units with volatile stores, so that the compiler cannot drop them as dead.
inline void WipeUnits(char16_t* units, std::size_t count) noexcept {
    volatile char16_t* unit = units;
    for (std::size_t i = 0; i < count; ++i) unit[i] = u'\0';
}

// A password in one buffer of its own, NUL-terminated for the platform, wiped when it dies. It
// is never copied, so the one buffer is the only place the text lives in the library.
class SecretText {
public:
    explicit SecretText(std::u16string_view text) : buffer_(text.size() + 1, u'\0') {
        for (std::size_t i = 0; i < text.size(); ++i) buffer_[i] = text[i];
    }
    ~SecretText() { Wipe(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    const char16_t* CString() const noexcept { return buffer_.data(); }
    std::size_t Size() const noexcept { return buffer_.size() - 1; }
    void Wipe() noexcept { WipeUnits(buffer_.data(), buffer_.size()); }

private:
    std::vector<char16_t> buffer_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge
