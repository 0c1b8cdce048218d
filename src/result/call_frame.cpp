#include "result/call_frame.h"

#include <exception>
#include <new>
#include <stdexcept>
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
        // An error never reads as code 0, which stands for no error: a system call that failed
        // without setting its last error gave no reason.
        result.SetErrorCode(failure.Code() != 0 ? failure.Code() : ErrorCode::UnidentifiedError);
    } catch (const std::bad_alloc&) {
        result.SetFixedErrorMessage(noMemoryMessage);
        result.SetErrorCode(ErrorCode::NotEnoughMemory);
    } catch (const std::exception& unexpected) {
        // A standard exception is no refusal of the library's: a text too long for its string
        // (std::length_error) is as good as memory run out, anything else a fault of its own.
        const bool tooLong = dynamic_cast<const std::length_error*>(&unexpected) != nullptr;
        result.SetErrorCode(tooLong ? ErrorCode::NotEnoughMemory : ErrorCode::InternalError);
        try {
            result.SetErrorMessage(FromAscii(unexpected.what()));
        } catch (...) {
            result.SetFixedErrorMessage(noMemoryMessage);
            result.SetErrorCode(ErrorCode::NotEnoughMemory);
        }
    } catch (...) {
        result.SetFixedErrorMessage(u"Unknown failure");
        result.SetErrorCode(ErrorCode::InternalError);
    }
}

}  // namespace Detail

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
