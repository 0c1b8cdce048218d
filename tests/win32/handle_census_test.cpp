#include <gtest/gtest.h>

#include <windows.h>

#include "handle_census.h"

namespace {

using Korvanel::Daemon::Windows::Bridge::Testing::CountOwnHandles;

// The leak checks of the other tests rest on this count: it must see one handle more, and one
// fewer again, where GetProcessHandleCount (0 under Wine) sees nothing.
TEST(HandleCensus, SeesOneHandleOpenedAndClosed) {
    const std::size_t before = CountOwnHandles();
    EXPECT_GT(before, 0u);
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(CountOwnHandles(), before + 1);
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &duplicate, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(CountOwnHandles(), before + 2);
    ::CloseHandle(duplicate);
    ::CloseHandle(event);
    EXPECT_EQ(CountOwnHandles(), before);
}

}  // namespace
