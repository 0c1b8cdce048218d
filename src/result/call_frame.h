#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "korvanel_daemon_windows_bridge.h"
#include "result/results.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// The library's words for a failure for want of memory: what a result says when not even the
// failure's own text could be made.
inline constexpr const char16_t* noMemoryMessage = u"Not enough memory";

// The message of the exception being handled: a Failure's own, or a plain text for the standard
// ones. Call only inside a catch block; empty when not even the message can be made.
std::u16string CurrentFailureMessage() noexcept;

namespace Detail {
void MarkCurrentFailure(Result& result) noexcept;
}  // namespace Detail

// Every export that does work runs here: create the result, run the work under one failure
// capture, store the value as the last step, return the index. No exception leaves, and the
// creation throws none: a result that cannot be made is KDWB_NO_RESULT.
template <class Work>
std::uint64_t RunFrame(Work&& work) noexcept {
    const SharedResult result = Results::Create();
    if (!result) return KDWB_NO_RESULT;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
        } else {
            result->SetValue(Value(work()));
        }
    } catch (...) {
        Detail::MarkCurrentFailure(*result);
    }
    result->MarkStored();
    return result->GetIndex();
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
