#pragma once

// The raw baseline's child: the test helper started with plain CreateProcessW and anonymous
// pipes, its output and error on one pipe, as a host without the library would do it.
#include <windows.h>

#include <string>

struct RawChild {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;
    HANDLE input = nullptr;

    RawChild(const std::wstring& helperPath, const std::wstring& arguments) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE outWrite = nullptr, inRead = nullptr;
        CreatePipe(&output, &outWrite, &inherit, 64 * 1024);
        CreatePipe(&inRead, &input, &inherit, 0);
        SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inRead;
        startup.hStdOutput = outWrite;
        startup.hStdError = outWrite;
        std::wstring commandLine = L"\"" + helperPath + L"\" " + arguments;
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &startup, &process);
        CloseHandle(outWrite);
        CloseHandle(inRead);
    }
    ~RawChild() {
        CloseHandle(output);
        CloseHandle(input);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    RawChild(const RawChild&) = delete;
    RawChild& operator=(const RawChild&) = delete;

    void Go() const {
        DWORD written = 0;
        WriteFile(input, "go\r\n", 4, &written, nullptr);
    }
};
