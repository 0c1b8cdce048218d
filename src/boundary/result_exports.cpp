#include "boundary/boundary.h"
#include "result/dll_interface.h"
#include "win32/ansi_text.h"

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Boundary::CallTexts;
using Bridge::Boundary::Guard;
using Bridge::Boundary::GuardResult;
using Bridge::Result::DLLInterface;
using Bridge::Win32::CopyToTaskMemory;

extern "C" {

void deleteResult(uint64_t index) {
    Guard([&]() noexcept { DLLInterface::DeleteResult(index); });
}

int32_t resultIsError(uint64_t index) {
    return Guard([&]() noexcept { return DLLInterface::ResultIsError(index) ? 1 : 0; }, 0);
}

// A text that the host's copy cannot be made of, for want of memory, reads as NULL.
char* getResultErrorMessage(uint64_t index) {
    const CallTexts texts;
    return Guard([&] { return DLLInterface::GetResultErrorMessage(index, &CopyToTaskMemory, texts.CodePage()); },
                 static_cast<char*>(nullptr));
}

int32_t getResultErrorCode(uint64_t index) {
    return Guard([&]() noexcept { return DLLInterface::GetResultErrorCode(index); }, 0);
}

char* getResultValueAsString(uint64_t index) {
    const CallTexts texts;
    return Guard([&] { return DLLInterface::GetResultValueAsString(index, &CopyToTaskMemory, texts.CodePage()); },
                 static_cast<char*>(nullptr));
}

int32_t getResultValueAsBoolean(uint64_t index) {
    return Guard([&] { return DLLInterface::GetResultValueAsBoolean(index) ? 1 : 0; }, 0);
}

int32_t getResultValueAsInteger(uint64_t index) {
    return Guard([&] { return DLLInterface::GetResultValueAsInteger(index); }, 0);
}

double getResultValueAsDouble(uint64_t index) {
    return Guard([&] { return DLLInterface::GetResultValueAsDouble(index); }, 0.0);
}

int64_t getResultValueAsLong(uint64_t index) {
    return Guard([&] { return DLLInterface::GetResultValueAsLong(index); }, std::int64_t{0});
}

// Any failure after the handle was found, the copy for the host included, comes with its
// diagnostic line on standard output.
char* getResultValueAsJson(uint64_t index) {
    const CallTexts texts;
    return Guard([&] { return DLLInterface::GetResultValueAsJson(index, &CopyToTaskMemory, texts.CodePage()); },
                 static_cast<char*>(nullptr));
}

int32_t resultExists(uint64_t index) {
    return Guard([&]() noexcept { return DLLInterface::ResultExists(index) ? 1 : 0; }, 0);
}

uint64_t setTextCodePage(int32_t codePage) {
    return GuardResult([&] { return DLLInterface::SetTextCodePage(codePage); });
}

}  // extern "C"
