#include "result/text_code_page.h"

#include <atomic>
#include <string>

#include "ascii_text.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

namespace {

// Release and acquire: a host thread that made the choice and then told another of it (through
// its own synchronisation) has that thread's next call see it.
constinit std::atomic<std::uint32_t> choice{ansiCodePage};

}  // namespace

std::uint32_t TextCodePage() noexcept { return choice.load(std::memory_order_acquire); }

std::uint32_t ChooseTextCodePage(std::int32_t codePage) {
    if (codePage != static_cast<std::int32_t>(ansiCodePage) && codePage != static_cast<std::int32_t>(utf8CodePage)) {
        std::u16string message = u"The text code page ";
        AppendDecimal(message, codePage);
        message += u" is neither 0 (the ANSI code page) nor 65001 (UTF-8)";
        throw Failure(std::move(message), ErrorCode::InvalidParameter);
    }
    return choice.exchange(static_cast<std::uint32_t>(codePage), std::memory_order_acq_rel);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
