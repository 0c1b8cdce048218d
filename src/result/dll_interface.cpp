#include "result/dll_interface.h"

#include "ascii_text.h"
#include "result/call_frame.h"
#include "result/host_output.h"
#include "result/results.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

void DLLInterface::DeleteResult(std::uint64_t index) noexcept {
    if (auto result = Results::Get(index)) result->Delete();
}

bool DLLInterface::ResultIsError(std::uint64_t index) {
    // The failure of a call whose result could not be created is a failure all the same.
    if (index == KDWB_NO_RESULT) return true;
    auto result = Results::Get(index);
    return result && result->IsError();
}

std::optional<std::u16string> DLLInterface::GetResultErrorMessage(std::uint64_t index) {
    if (index == KDWB_NO_RESULT) return std::u16string(u"The call could not create its result");
    auto result = Results::Get(index);
    if (!result) return std::nullopt;
    return result->GetErrorMessage();
}

std::optional<std::u16string> DLLInterface::GetResultValueAsString(std::uint64_t index) {
    auto result = Results::Get(index);
    if (!result) return std::nullopt;
    return result->GetValueAsString();
}

bool DLLInterface::GetResultValueAsBoolean(std::uint64_t index) {
    auto result = Results::Get(index);
    return result ? result->GetValueAsBoolean().value_or(false) : false;
}

std::int32_t DLLInterface::GetResultValueAsInteger(std::uint64_t index) {
    auto result = Results::Get(index);
    return result ? result->GetValueAsInteger().value_or(0) : 0;
}

double DLLInterface::GetResultValueAsDouble(std::uint64_t index) {
    auto result = Results::Get(index);
    return result ? result->GetValueAsDouble().value_or(0.0) : 0.0;
}

std::int64_t DLLInterface::GetResultValueAsLong(std::uint64_t index) {
    auto result = Results::Get(index);
    return result ? result->GetValueAsLong().value_or(0) : 0;
}

char* DLLInterface::GetResultValueAsJson(std::uint64_t index, TextOut copy) noexcept {
    bool rendered = false;
    try {
        auto result = Results::Get(index);
        if (!result) return nullptr;
        const std::u16string json = result->GetValueAsJson();
        rendered = true;
        return copy(json);
    } catch (...) {
        // The message, then where it arose; the result is untouched and may be read again.
        std::u16string line = CurrentFailureMessage();
        try {
            line += rendered ? u" (while copying the JSON text of result " : u" (while rendering result ";
            AppendDecimal(line, index);
            line += rendered ? u" for the host)" : u" as JSON)";
        } catch (...) {
        }
        HostOutputSeam::Current().WriteLine(line);
        return nullptr;
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
