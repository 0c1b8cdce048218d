#include <gtest/gtest.h>

#include <objbase.h>

#include <cstdio>

#include "library.h"

std::uint64_t firstHandle = 0;
std::uint64_t secondHandle = 0;

namespace {
Library library;
}

const Library& Dll() { return library; }

std::string TakeText(char* text) {
    if (text == nullptr) return "<null>";
    std::string copy = text;
    ::CoTaskMemFree(text);
    return copy;
}

Korvanel::Daemon::Windows::Bridge::Testing::Outcome Take(std::uint64_t handle) {
    Korvanel::Daemon::Windows::Bridge::Testing::Outcome outcome;
    outcome.error = library.resultIsError(handle) == 1;
    char* message = library.getResultErrorMessage(handle);
    outcome.message = message == nullptr ? "" : TakeText(message);
    outcome.text = TakeText(library.getResultValueAsString(handle));
    outcome.json = TakeText(library.getResultValueAsJson(handle));
    outcome.integer = library.getResultValueAsInteger(handle);
    outcome.longInteger = library.getResultValueAsLong(handle);
    outcome.number = library.getResultValueAsDouble(handle);
    library.deleteResult(handle);
    return outcome;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    library.module = ::LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (library.module == nullptr) {
        std::fprintf(stderr, "LoadLibrary failed: %lu\n", ::GetLastError());
        return 1;
    }
#define KDWB_EXPORT(name) \
    library.name =        \
        reinterpret_cast<decltype(library.name)>(reinterpret_cast<void*>(::GetProcAddress(library.module, #name)));
#include "export_list.h"
#undef KDWB_EXPORT
    if (library.isRunningWithElevatedPermissions == nullptr) return 1;
    // Before any test: a fresh load's first handles.
    firstHandle = library.isRunningWithElevatedPermissions();
    secondHandle = library.isRunningWithElevatedPermissions();
    const int status = RUN_ALL_TESTS();
    ::FreeLibrary(library.module);
    return status;
}
