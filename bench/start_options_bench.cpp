// Through the exports as a host calls them: a start with options (a changed environment, the
// host-wide kill-on-close job and a job of the child's own with a limit), timed from the call to
// the exit callback, beside the same work in plain Win32 calls (the environment block copied and
// changed, the child created suspended with its three pipes, both jobs, resumed, its output read
// to the end, its exit waited for); and 500,000 lines of 60 bytes through an output callback with a
// context beside the raw split loop.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvanel_daemon_windows_bridge.h"
#include "measure.h"
#include "raw_child.h"

namespace {

struct Exports {
    decltype(&::spawnChildProcessWithOptions) spawn;
    decltype(&::childProcessSendInput) sendInput;
    decltype(&::deleteChildProcess) deleteChild;
    decltype(&::getResultValueAsInteger) asInteger;
    decltype(&::resultIsError) isError;
    decltype(&::deleteResult) deleteResult;
};

std::string HelperPath() {
    char path[MAX_PATH];
    std::string self(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
    return self.substr(0, self.find_last_of('\\')) + "\\kdwb_helper.exe";
}

const char* const options = R"({"environment":{"KDWB_BENCH":"1"},"killOnHostExit":true,"maxProcesses":16})";

HANDLE exited;
std::atomic<long long> lines{0};
void OnExit(void*, int32_t, int32_t) { SetEvent(exited); }
void OnLine(void* context, int32_t, const char*, int32_t) { ++*static_cast<std::atomic<long long>*>(context); }
void Unheard(void*, int32_t, const char*, int32_t) {}

std::int32_t Take(const Exports& dll, std::uint64_t handle) {
    const auto value = dll.isError(handle) ? -1 : dll.asInteger(handle);
    dll.deleteResult(handle);
    return value;
}

// Starts the helper with `arguments` through the library and waits for the exit callback, then
// deletes the child; gives the seconds from the call to the callback, or, with `go`, from the "go"
// that the helper waits for (as the raw loop is timed).
double ThroughLibrary(const Exports& dll, const char* arguments, bool go, OnChildProcessOutputContextCallback onLine) {
    ResetEvent(exited);
    auto start = std::chrono::steady_clock::now();
    const auto child = Take(
        dll, dll.spawn(HelperPath().c_str(), arguments, nullptr, nullptr, nullptr, options, onLine, OnExit, &lines));
    if (child <= 0) return 1e9;
    if (go) {
        start = std::chrono::steady_clock::now();
        Take(dll, dll.sendInput(child, "go"));
    }
    WaitForSingleObject(exited, INFINITE);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Take(dll, dll.deleteChild(child));
    return seconds;
}

HANDLE hostJob = nullptr;

// The same start in plain calls: the host's block copied with the variable added (and kept sorted
// by inserting it in its place), three pipes, a suspended creation, both jobs, the resumption,
// the output read to its end and the exit waited for.
double Raw(const std::string& helper) {
    const auto start = std::chrono::steady_clock::now();
    wchar_t* host = GetEnvironmentStringsW();
    std::vector<std::wstring> variables;
    for (const wchar_t* at = host; *at != 0; at += wcslen(at) + 1) variables.emplace_back(at);
    FreeEnvironmentStringsW(host);
    const std::wstring added = L"KDWB_BENCH=1";
    variables.insert(std::lower_bound(variables.begin(), variables.end(), added,
                                      [](const std::wstring& a, const std::wstring& b) {
                                          return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) ==
                                                 CSTR_LESS_THAN;
                                      }),
                     added);
    std::wstring block;
    for (const auto& variable : variables) block += variable + L'\0';
    block += L'\0';

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite, inRead, inWrite;
    CreatePipe(&outRead, &outWrite, &inherit, 64 * 1024);
    CreatePipe(&errRead, &errWrite, &inherit, 64 * 1024);
    CreatePipe(&inRead, &inWrite, &inherit, 64 * 1024);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::wstring commandLine = L"\"" + std::wstring(helper.begin(), helper.end()) + L"\" exit 0";
    PROCESS_INFORMATION process{};
    CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                   CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(), nullptr, &startup,
                   &process);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(inRead);
    if (hostJob == nullptr) {
        hostJob = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(hostJob, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    AssignProcessToJobObject(hostJob, process.hProcess);
    HANDLE own = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit = 16;
    SetInformationJobObject(own, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    AssignProcessToJobObject(own, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(own);
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(outRead, buffer, sizeof buffer, &read, nullptr) && read > 0) {}
    while (ReadFile(errRead, buffer, sizeof buffer, &read, nullptr) && read > 0) {}
    WaitForSingleObject(process.hProcess, INFINITE);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(inWrite);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return seconds;
}

}  // namespace

int main() {
    HMODULE module = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (module == nullptr) return 1;
    const Exports dll{Find<decltype(Exports::spawn)>(module, "spawnChildProcessWithOptions"),
                      Find<decltype(Exports::sendInput)>(module, "childProcessSendInput"),
                      Find<decltype(Exports::deleteChild)>(module, "deleteChildProcess"),
                      Find<decltype(Exports::asInteger)>(module, "getResultValueAsInteger"),
                      Find<decltype(Exports::isError)>(module, "resultIsError"),
                      Find<decltype(Exports::deleteResult)>(module, "deleteResult")};
    if (dll.spawn == nullptr) return 1;
    exited = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::string helper = HelperPath();

    // Medians of 60 starts each, the two taking turns, after one of each for warm-up: the time of
    // a start under Wine swings with the machine's load, which falls on both alike this way.
    ThroughLibrary(dll, "exit 0", false, Unheard);
    Raw(helper);
    std::vector<double> library, raw;
    for (int i = 0; i < 60; ++i) {
        library.push_back(ThroughLibrary(dll, "exit 0", false, Unheard));
        raw.push_back(Raw(helper));
    }
    std::sort(library.begin(), library.end());
    std::sort(raw.begin(), raw.end());
    const double libraryMedian = library[library.size() / 2] * 1e3, rawMedian = raw[raw.size() / 2] * 1e3;
    std::printf(
        "start with options to its exit: library median %.2f ms, raw CreateProcessW + jobs %.2f ms, "
        "library/raw %.2f\n",
        libraryMedian, rawMedian, libraryMedian / rawMedian);

    // Best of five rounds, taking turns.
    double best = 1e9, bestRaw = 1e9;
    for (int round = 0; round < 5; ++round) {
        lines = 0;
        best = std::min(best, ThroughLibrary(dll, "lines 500000 60", true, OnLine));
        if (lines != 500000) std::printf("lost lines: %lld\n", lines.load());
        long long rawCount = 0;
        bestRaw = std::min(bestRaw, RunRawLines(std::wstring(helper.begin(), helper.end()), L"lines 500000 60",
                                                [&](const std::string&) { ++rawCount; }));
    }
    std::printf(
        "500000 lines through a callback with a context: library %.0f lines/s, raw split loop %.0f lines/s, "
        "library/raw %.2f\n",
        500000 / best, 500000 / bestRaw, bestRaw / best);
    return 0;
}
