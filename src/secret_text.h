#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge {

// Overwrites `count` units with volatile stores, so that the compiler cannot drop them as dead.
inline void WipeUnits(char16_t* units, std::size_t count) noexcept {
    volatile char16_t* unit = units;
    for (std::size_t i = 0; i < count; ++i) unit[i] = u'\0';
}

// A password in one buffer of its own, NUL-terminated for the platform, wiped when it dies. It
// is never copied, only moved: the buffer goes with it, and the one moved from holds nothing,
// so the one buffer is the only place the text lives in the library.
class SecretText {
public:
    explicit SecretText(std::u16string_view text) : buffer_(text.size() + 1, u'\0') {
        for (std::size_t i = 0; i < text.size(); ++i) buffer_[i] = text[i];
    }
    // A text of `units` units that `fill(char16_t* units)` writes into the buffer itself; what a
    // fill that throws has written is wiped.
    template <class Fill>
    SecretText(std::size_t units, Fill&& fill) : buffer_(units + 1, u'\0') {
        try {
            std::forward<Fill>(fill)(buffer_.data());
        } catch (...) {
            Wipe();
            throw;
        }
    }
    ~SecretText() { Wipe(); }
    SecretText(SecretText&& other) noexcept : buffer_(std::exchange(other.buffer_, {})) {}
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            Wipe();
            buffer_ = std::exchange(other.buffer_, {});
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    const char16_t* CString() const noexcept { return buffer_.empty() ? u"" : buffer_.data(); }
    std::size_t Size() const noexcept { return buffer_.empty() ? 0 : buffer_.size() - 1; }

private:
    void Wipe() noexcept { WipeUnits(buffer_.data(), buffer_.size()); }

    std::vector<char16_t> buffer_;
};

// The password of an account, which a start or a change needs: absent is refused here, never
// taken as empty.
inline SecretText RequirePassword(std::optional<SecretText>&& password) {
    if (!password) throw Failure(u"The password of the account is missing", ErrorCode::InvalidParameter);
    return std::move(*password);
}

}  // namespace Korvanel::Daemon::Windows::Bridge
