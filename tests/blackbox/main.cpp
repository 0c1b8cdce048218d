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
    outcome.code = library.getResultErrorCode(handle);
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

std::string SystemText(DWORD code) {
    // The network management codes have their texts in netmsg.dll, as the library takes them.
    HMODULE netmsg =
        code >= 2100 && code <= 2999 ? ::LoadLibraryExW(L"netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE) : nullptr;
    wchar_t* buffer = nullptr;
    const auto format = [&](DWORD from, HMODULE source) {
        return ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | from, source, code, 0,
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    };
    DWORD length = format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr);
    if (length == 0 && netmsg != nullptr) length = format(FORMAT_MESSAGE_FROM_HMODULE, netmsg);
    if (netmsg != nullptr) ::FreeLibrary(netmsg);
    if (length == 0) return "System error " + std::to_string(code);
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    if (!text.empty() && text.back() == L'.') text.pop_back();
    std::string ansi(text.size() * 2 + 1, '\0');
    const int size = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), ansi.data(),
                                           static_cast<int>(ansi.size()), nullptr, nullptr);
    ansi.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return ansi;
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
