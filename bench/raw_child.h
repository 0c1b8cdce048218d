#pragma once

// The raw baseline's child: the test helper started with plain CreateProcessW and anonymous
// pipes, its output and error on one pipe, as a host without the library would do it.
#include <windows.h>

#include <chrono>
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

// The raw baseline of delivering lines: the helper started with `arguments` (it waits for "go")
// and its output split into lines by a bare loop, `onLine` seeing each; the seconds from "go" to
// its exit.
template <class OnLine>
double RunRawLines(const std::wstring& helperPath, const std::wstring& arguments, OnLine onLine) {
    RawChild child(helperPath, arguments);
    const auto start = std::chrono::steady_clock::now();
    child.Go();
    static char buffer[64 * 1024];
    std::string partial;
    DWORD read = 0;
    while (ReadFile(child.output, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        std::size_t begin = 0;
        for (DWORD i = 0; i < read; ++i) {
            if (buffer[i] != '\n') continue;
            partial.append(buffer + begin, i - begin);
            onLine(partial);
            partial.clear();
            begin = i + 1;
        }
        partial.append(buffer + begin, read - begin);
    }
    WaitForSingleObject(child.process.hProcess, INFINITE);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
