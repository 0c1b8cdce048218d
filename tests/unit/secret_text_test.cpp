#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "secret_text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::SecretText;

std::u16string Held(const SecretText& secret) { return std::u16string(secret.CString(), secret.Size()); }

// A password moves, never copies: the one moved from holds nothing, so only one buffer holds it.
TEST(SecretText, MovingHandsTheOneBufferOnAndLeavesNothingBehind) {
    SecretText first(u"s3cret!");
    const char16_t* buffer = first.CString();
    SecretText second(std::move(first));
    EXPECT_EQ(Held(second), u"s3cret!");
    EXPECT_EQ(second.CString(), buffer) << "the text was copied";
    EXPECT_EQ(first.Size(), 0u);  // NOLINT: the moved-from state is what is tested
    EXPECT_EQ(Held(first), u"");
    EXPECT_EQ(first.CString()[0], u'\0');

    SecretText third(u"other");
    third = std::move(second);
    EXPECT_EQ(Held(third), u"s3cret!");
    EXPECT_EQ(Held(second), u"");  // NOLINT
    second = std::move(first);     // nothing onto nothing: still nothing, and no second wipe of a buffer
    EXPECT_EQ(Held(second), u"");  // NOLINT

    const std::optional<SecretText> taken = std::move(third);
    EXPECT_EQ(Held(*taken), u"s3cret!");
    EXPECT_EQ(Held(third), u"");  // NOLINT
}

TEST(SecretText, IsWrittenInPlaceAndAFailedWriteFailsIt) {
    const SecretText filled(3, [](char16_t* units) {
        units[0] = u'a';
        units[1] = u'b';
        units[2] = u'c';
    });
    EXPECT_EQ(Held(filled), u"abc");
    EXPECT_EQ(filled.CString()[3], u'\0');
    EXPECT_THROW(SecretText(4,
                            [](char16_t* units) {
                                units[0] = u'x';
                                throw std::runtime_error("conversion failed");
                            }),
                 std::runtime_error);
    EXPECT_EQ(Held(SecretText(0, [](char16_t*) {})), u"");
}

}  // namespace
