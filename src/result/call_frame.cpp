#include "result/call_frame.h"

#include <exception>
#include <new>
#include <string_view>

#include "ascii_text.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

std::u16string CurrentFailureMessage() noexcept {
    try {
        try {
            throw;
        } catch (const Failure& failure) {
            return failure.Message();
        } catch (const std::bad_alloc&) {
            return FromAscii("Not enough memory");
        } catch (const std::exception& unexpected) {
            return FromAscii(unexpected.what());
        } catch (...) {
            return FromAscii("Unknown failure");
        }
    } catch (...) {
        return {};  // no memory left for the text
    }
}

namespace Detail {

void MarkCurrentFailure(Result& result) noexcept {
    result.SetIsError(true);
    result.SetValue(Value{});
    std::u16string message = CurrentFailureMessage();
    try {
        result.SetErrorMessage(std::move(message));
    } catch (...) {
        // The flag alone still reports the failure.
    }
}

}  // namespace Detail

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
