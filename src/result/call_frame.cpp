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
            return noMemoryMessage;
        } catch (const std::exception& unexpected) {
            return FromAscii(unexpected.what());
        } catch (...) {
            return u"Unknown failure";
        }
    } catch (...) {
        return {};  // no memory left for the text
    }
}

namespace Detail {

// The frame is the last to handle the failure, so a Failure's message moves into the result
// rather than being copied: only the library's fixed words need no memory at all.
void MarkCurrentFailure(Result& result) noexcept {
    result.SetIsError(true);
    result.SetValue(Value{});
    try {
        throw;
    } catch (Failure& failure) {
        result.SetErrorMessage(failure.TakeMessage());
    } catch (const std::bad_alloc&) {
        result.SetFixedErrorMessage(noMemoryMessage);
    } catch (const std::exception& unexpected) {
        try {
            result.SetErrorMessage(FromAscii(unexpected.what()));
        } catch (...) {
            result.SetFixedErrorMessage(noMemoryMessage);
        }
    } catch (...) {
        result.SetFixedErrorMessage(u"Unknown failure");
    }
}

}  // namespace Detail

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
