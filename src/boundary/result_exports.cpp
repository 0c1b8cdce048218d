#include "boundary/boundary.h"
#include "result/dll_interface.h"
#include "result/results.h"
#include "win32/ansi_text.h"

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Boundary::Guard;
using Bridge::Result::DLLInterface;
using Bridge::Win32::CopyToTaskMemory;
using Bridge::Win32::ToTaskMemory;

extern "C" {

void deleteResult(uint64_t index) {
    Guard([&] { DLLInterface::DeleteResult(index); });
}

int32_t resultIsError(uint64_t index) {
    return Guard([&] { return DLLInterface::ResultIsError(index) ? 1 : 0; }, 0);
}

char* getResultErrorMessage(uint64_t index) {
    return Guard([&] { return ToTaskMemory(DLLInterface::GetResultErrorMessage(index)); }, static_cast<char*>(nullptr));
}

char* getResultValueAsString(uint64_t index) {
    return Guard([&] { return ToTaskMemory(DLLInterface::GetResultValueAsString(index)); }, static_cast<char*>(nullptr));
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
    return Guard([&] { return DLLInterface::GetResultValueAsJson(index, &CopyToTaskMemory); }, static_cast<char*>(nullptr));
}

int32_t resultExists(uint64_t index) {
    return Guard([&] { return Bridge::Result::Results::Exists(index) ? 1 : 0; }, 0);
}

}  // extern "C"
