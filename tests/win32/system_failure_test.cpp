#include <gtest/gtest.h>

#include <pdh.h>
#include <pdhmsg.h>

#include "process/platform/win32/private_working_set.h"
#include "text.h"
#include "win32/system_failure.h"
#include "win32/system_library.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;

TEST(SystemFailure, CarriesTheSystemMessageWithoutBreakOrFullStop) {
    for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND}) {
        const auto failure = Bridge::Win32::SystemFailure(code);
        const std::string message = Narrow(failure.Message());
        ASSERT_FALSE(message.empty()) << code;
        EXPECT_NE(message.back(), '.') << message;
        EXPECT_EQ(message.find('\r'), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(failure.Code(), code);
    }
    // Wine says "Access denied." where Windows says "Access is denied.".
    const std::string denied = Narrow(Bridge::Win32::SystemMessage(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(denied == "Access denied" || denied == "Access is denied") << denied;
}

TEST(SystemFailure, ThrowLastErrorThrowsTheThreadsLastError) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    try {
        Bridge::Win32::ThrowLastError();
        FAIL() << "nothing thrown";
    } catch (const Korvanel::Daemon::Windows::Bridge::Failure& failure) {
        EXPECT_EQ(failure.Code(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    }
}

// A call that failed without setting the last error gave no reason: its failure never reads as
// the system's text for success, and its code is not 0, which stands for no error.
TEST(SystemFailure, AFailureWithoutAReasonSaysSo) {
    ::SetLastError(ERROR_SUCCESS);
    try {
        Bridge::Win32::ThrowLastError();
        FAIL() << "nothing thrown";
    } catch (const Korvanel::Daemon::Windows::Bridge::Failure& failure) {
        EXPECT_EQ(Narrow(failure.Message()), "The system gave no reason");
        EXPECT_EQ(failure.Code(), static_cast<std::uint32_t>(ERROR_UNIDENTIFIED_ERROR));
    }
}

// Texts from the message table of the library that owns the code, which the system's lacks.
TEST(SystemFailure, ModuleMessagesComeFromTheNamedSystemLibrary) {
    const auto timeout = Bridge::Win32::TryModuleMessage(12002, L"wininet.dll");  // ERROR_INTERNET_TIMEOUT
    ASSERT_TRUE(timeout.has_value());
    EXPECT_FALSE(timeout->empty());
    EXPECT_NE(timeout->back(), u'.');
    EXPECT_FALSE(Bridge::Win32::TryModuleMessage(0x20001234, L"wininet.dll").has_value())
        << "a code it has no text for";
    EXPECT_FALSE(Bridge::Win32::TryModuleMessage(12002, L"no-such-library-kdwb.dll").has_value());
}

// Failures of the performance counters keep their code and say where they come from, with the
// text of the library that owns the code where it has one (Wine's has none) or the system's for a
// system error they pass on.
TEST(SystemFailure, PerformanceCounterFailuresSayWhereTheyComeFrom) {
    namespace Platform = Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32;
    const auto own = [](DWORD code, const wchar_t* module) -> std::string {
        if (auto text = Bridge::Win32::TryModuleMessage(code, module)) return ": " + Narrow(*text);
        if (auto text = Bridge::Win32::TrySystemMessage(code)) return ": " + Narrow(*text);
        return "";
    };
    const struct {
        Korvanel::Daemon::Windows::Bridge::Failure failure;
        DWORD code;
        std::string expected;
    } cases[] = {
        {Platform::PdhFailure(PDH_CSTATUS_NO_OBJECT), 0xC0000BB8,
         "Performance counter error 0xC0000BB8" + own(0xC0000BB8, L"pdh.dll")},
        {Platform::PdhFailure(static_cast<PDH_STATUS>(ERROR_ACCESS_DENIED)), ERROR_ACCESS_DENIED,
         "Performance counter error 0x00000005: " + Narrow(Bridge::Win32::SystemMessage(ERROR_ACCESS_DENIED))},
    };
    for (const auto& testCase : cases) {
        const std::string message = Narrow(testCase.failure.Message());
        EXPECT_EQ(message, testCase.expected);
        EXPECT_EQ(testCase.failure.Code(), testCase.code) << message;
        EXPECT_EQ(message.find("COM error"), std::string::npos) << message;
        EXPECT_NE(message.back(), '.') << message;
    }
    EXPECT_EQ(Narrow(Bridge::Win32::SourcedFailure(u"Source", 0xAB, u"Text").Message()), "Source 0x000000AB: Text");
    EXPECT_EQ(Narrow(Bridge::Win32::SourcedFailure(u"Source", 0xAB, std::nullopt).Message()), "Source 0x000000AB");
}

// System functions come from the system directory only: a library beside the program is not
// found, nor is a function the library lacks, and each is the system's failure.
TEST(SystemLibrary, FunctionsAreTakenFromSystemLibrariesOnly) {
    const FARPROC exitWindows = Bridge::Win32::SystemFunction(L"user32.dll", "ExitWindowsEx");
    ASSERT_NE(exitWindows, nullptr);
    EXPECT_EQ(exitWindows, ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "ExitWindowsEx"));
    // The helper program lies beside this one, where an ordinary search would find it.
    HMODULE beside = ::LoadLibraryExW(L"kdwb_helper.exe", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(beside, nullptr);
    ::FreeLibrary(beside);
    const struct {
        const wchar_t* library;
        const char* function;
        DWORD code;
    } cases[] = {
        {L"kdwb_helper.exe", "wmain", ERROR_MOD_NOT_FOUND},
        {L"no-such-library-kdwb.dll", "Anything", ERROR_MOD_NOT_FOUND},
        {L"user32.dll", "NoSuchFunctionKdwb", ERROR_PROC_NOT_FOUND},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.function);
        try {
            Bridge::Win32::SystemFunction(testCase.library, testCase.function);
            ADD_FAILURE() << "found";
        } catch (const Korvanel::Daemon::Windows::Bridge::Failure& failure) {
            EXPECT_EQ(failure.Code(), static_cast<std::uint32_t>(testCase.code));
            EXPECT_EQ(Narrow(failure.Message()), Narrow(Bridge::Win32::SystemMessage(testCase.code)));
        }
    }
}

}  // namespace
