#include "result/dll_interface.h"

#include <array>
#include <charconv>

#include "ascii_text.h"
#include "error_code.h"
#include "result/call_frame.h"
#include "result/host_output.h"
#include "result/results.h"
#include "result/text_code_page.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

namespace {

// What the host reads for KDWB_NO_RESULT.
constexpr std::u16string_view noResultMessage = u"The call could not create its result";

char* CopyOrNull(std::optional<std::u16string_view> text, DLLInterface::TextOut copy, std::uint32_t codePage) noexcept {
    if (!text) return nullptr;
    try {
        return copy(*text, codePage);
    } catch (...) {
        return nullptr;
    }
}

// The diagnostic line of a failed JSON reading: the message, then where it arose. Call only
// inside a catch block. Without memory for the line, it says so, composed on the stack.
void WriteJsonDiagnostic(std::uint64_t index, bool rendered) noexcept {
    const std::u16string_view where =
        rendered ? u" (while copying the JSON text of result " : u" (while rendering result ";
    const std::u16string_view end = rendered ? u" for the host)" : u" as JSON)";
    std::u16string line = CurrentFailureMessage();
    if (!line.empty()) {
        try {
            line += where;
            AppendDecimal(line, index);
            line += end;
            HostOutputSeam::Current().WriteLine(line);
            return;
        } catch (...) {}
    }
    std::array<char16_t, 128> words{};
    std::size_t size = 0;
    const auto append = [&](std::u16string_view part) {
        for (char16_t unit : part) words[size++] = unit;
    };
    std::array<char, 24> digits{};
    const auto last = std::to_chars(digits.data(), digits.data() + digits.size(), index).ptr;
    append(noMemoryMessage);
    append(where);
    for (const char* digit = digits.data(); digit != last; ++digit) words[size++] = static_cast<char16_t>(*digit);
    append(end);
    HostOutputSeam::Current().WriteLine(std::u16string_view(words.data(), size));
}

// The result that the accessors read: none while its call is still writing it, as for a handle
// that names no result.
SharedResult Stored(std::uint64_t index) noexcept {
    SharedResult result = Results::Get(index);
    if (result && !result->IsStored()) result.reset();
    return result;
}

}  // namespace

bool DLLInterface::ResultExists(std::uint64_t index) noexcept { return static_cast<bool>(Stored(index)); }

void DLLInterface::DeleteResult(std::uint64_t index) noexcept { Results::RemoveStored(index); }

bool DLLInterface::ResultIsError(std::uint64_t index) noexcept {
    // The failure of a call whose result could not be created is a failure all the same.
    if (index == KDWB_NO_RESULT) return true;
    auto result = Stored(index);
    return result && result->IsError();
}

std::int32_t DLLInterface::GetResultErrorCode(std::uint64_t index) noexcept {
    // The call whose result could not be created ran out of memory.
    if (index == KDWB_NO_RESULT) return static_cast<std::int32_t>(ErrorCode::NotEnoughMemory);
    auto result = Stored(index);
    // HRESULTs and facilities' statuses keep their bits: 0x80041010 reads as a negative number.
    return result && result->IsError() ? static_cast<std::int32_t>(result->GetErrorCode()) : 0;
}

char* DLLInterface::GetResultErrorMessage(std::uint64_t index, TextOut copy, std::uint32_t codePage) noexcept {
    if (index == KDWB_NO_RESULT) return CopyOrNull(noResultMessage, copy, codePage);
    auto result = Stored(index);
    return result ? CopyOrNull(result->GetErrorMessage(), copy, codePage) : nullptr;
}

char* DLLInterface::GetResultValueAsString(std::uint64_t index, TextOut copy, std::uint32_t codePage) noexcept {
    auto result = Stored(index);
    if (!result) return nullptr;
    // Stored text goes to the host's copy as it is; the other kinds are written out first.
    if (auto text = result->GetText()) return CopyOrNull(text, copy, codePage);
    try {
        const auto written = result->GetValueAsString(codePage);
        return written ? copy(*written, codePage) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool DLLInterface::GetResultValueAsBoolean(std::uint64_t index) {
    auto result = Stored(index);
    return result ? result->GetValueAsBoolean().value_or(false) : false;
}

std::int32_t DLLInterface::GetResultValueAsInteger(std::uint64_t index) {
    auto result = Stored(index);
    return result ? result->GetValueAsInteger().value_or(0) : 0;
}

double DLLInterface::GetResultValueAsDouble(std::uint64_t index) {
    auto result = Stored(index);
    return result ? result->GetValueAsDouble().value_or(0.0) : 0.0;
}

std::int64_t DLLInterface::GetResultValueAsLong(std::uint64_t index) {
    auto result = Stored(index);
    return result ? result->GetValueAsLong().value_or(0) : 0;
}

char* DLLInterface::GetResultValueAsJson(std::uint64_t index, TextOut copy, std::uint32_t codePage) noexcept {
    bool rendered = false;
    try {
        auto result = Stored(index);
        if (!result) return nullptr;
        const std::u16string json = result->GetValueAsJson();
        rendered = true;
        return copy(json, codePage);
    } catch (...) {
        // The result is untouched and may be read again.
        WriteJsonDiagnostic(index, rendered);
        return nullptr;
    }
}

std::uint64_t DLLInterface::SetTextCodePage(std::int32_t codePage) noexcept {
    return RunFrame([codePage] { return static_cast<std::int32_t>(ChooseTextCodePage(codePage)); });
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
