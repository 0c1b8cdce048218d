#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "korvanel_daemon_windows_bridge.h"
#include "result/results.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// The message of the exception being handled: a Failure's own, or a plain text for the standard
// ones. Call only inside a catch block; empty when not even the message can be made.
std::u16string CurrentFailureMessage() noexcept;

namespace Detail {
void MarkCurrentFailure(Result& result) noexcept;
}  // namespace Detail

// Every export that does work runs here: create the result, run the work under one failure
// capture, store the value as the last step, return the index. No exception leaves.
template <class Work>
std::uint64_t RunFrame(Work&& work) noexcept {
    std::shared_ptr<Result> result;
    try {
        result = Results::Create();
    } catch (...) {
        // Not even the result could be created (no memory left).
        return KDWB_NO_RESULT;
    }
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
        } else {
            result->SetValue(Value(work()));
        }
    } catch (...) {
        Detail::MarkCurrentFailure(*result);
    }
    return result->GetIndex();
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
