// getAllProcesses through the exports with 190 helpers of the bench's own on the machine, beside
// a raw loop of the same Win32 calls (a toolhelp snapshot, then per process OpenProcess, the
// image name, the parameters block and the exit test); and getProcessChildren for the bench's
// 190 children beside the bare management-service query for them (connect, query by parent id,
// read each row's ProcessID), and beside a raw snapshot scan for the parent id. The library and
// its baseline take turns call by call, and each keeps its best call, so that a change of the
// shared machine's load meets both alike.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "korvanel_daemon_windows_bridge.h"
#include "management_query.h"
#include "measure.h"

// The Windows SDK's winternl.h leaves NT_SUCCESS to ntdef.h; mingw-w64's defines it.
#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#endif

namespace {

// These signatures are written out by hand and the casts in main hide any mismatch from the
// compiler, so a changed export must be changed here too.
struct Exports {
    uint64_t (*getAllProcesses)();
    uint64_t (*getProcessChildren)(int32_t);
    void (*deleteResult)(uint64_t);
    char* (*getResultValueAsJson)(uint64_t);
};

// Reads a counted string from another process: first its 16-byte header, then the characters that
// the header points to. The length is in bytes, so 10 bytes make 5 characters. If the header
// cannot be read, the result is empty.
std::wstring Read(HANDLE process, std::uint64_t stringAddress) {
    struct {
        USHORT length, maximum;
        ULONG pad;
        std::uint64_t buffer;
    } text{};
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<void*>(stringAddress), &text, sizeof text, &read)) return {};
    std::wstring value(text.length / 2, L'\0');
    ReadProcessMemory(process, reinterpret_cast<void*>(text.buffer), value.data(), text.length, &read);
    return value;
}

// The raw baseline: what the listing does, written as plain calls, keeping the same texts.
std::size_t RawListing() {
    std::size_t count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    // The snapshot calls fail unless the structure's size is set first.
    entry.dwSize = sizeof entry;
    std::vector<std::wstring> texts;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        // Processes that this account may not open are left out of the count as well as the texts.
        if (process == nullptr) continue;
        // A wait of zero milliseconds only asks whether the process has ended. An ended one can
        // still be opened while someone holds a handle to it. The wait needs the SYNCHRONIZE right
        // requested above.
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
            wchar_t path[MAX_PATH * 2];
            // On the way in this is the capacity in characters; on success it becomes the length
            // without the terminator.
            DWORD size = MAX_PATH * 2;
            QueryFullProcessImageNameW(process, 0, path, &size);
            texts.emplace_back(path, size);
            PROCESS_BASIC_INFORMATION basic{};
            ULONG length = 0;
            if (NT_SUCCESS(
                    NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &length))) {
                // Follows an eight-byte pointer from the process's environment block to its
                // parameters block, then reads two strings at fixed offsets in it. The widths and
                // offsets fit 64-bit processes. If the pointer cannot be read it stays 0, and the
                // reads that follow give empty strings.
                std::uint64_t parameters = 0;
                SIZE_T read = 0;
                ReadProcessMemory(process, reinterpret_cast<char*>(basic.PebBaseAddress) + 0x20, &parameters,
                                  sizeof parameters, &read);
                texts.push_back(Read(process, parameters + 0x70));
                texts.push_back(Read(process, parameters + 0x38));
            }
            // The answer is not used; the call is here for the time it takes.
            WaitForSingleObject(process, 0);
            ++count;
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    // The product adds nothing to the count; it only makes the result mention the collected texts.
    return count + texts.size() * 0;
}

// Compares the parent id stored in each snapshot entry, so no process has to be opened.
std::size_t RawChildren(DWORD parent) {
    std::size_t count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// The best single call of `library` and of `baseline`, in microseconds, from `turns` turns of
// one call each, which of the two goes first changing every turn.
template <class Library, class Baseline>
std::pair<double, double> BestInTurns(int turns, Library library, Baseline baseline) {
    double best = 1e300, bestBaseline = 1e300;
    for (int turn = 0; turn < turns; ++turn) {
        if (turn % 2 == 1) bestBaseline = std::min(bestBaseline, MicrosecondsPerCall(1, baseline));
        best = std::min(best, MicrosecondsPerCall(1, library));
        if (turn % 2 == 0) bestBaseline = std::min(bestBaseline, MicrosecondsPerCall(1, baseline));
    }
    return {best, bestBaseline};
}

}  // namespace

int main() {
    HMODULE dll = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (dll == nullptr) return 1;
    const Exports exports{
        Find<decltype(Exports::getAllProcesses)>(dll, "getAllProcesses"),
        Find<decltype(Exports::getProcessChildren)>(dll, "getProcessChildren"),
        Find<decltype(Exports::deleteResult)>(dll, "deleteResult"),
        Find<decltype(Exports::getResultValueAsJson)>(dll, "getResultValueAsJson"),
    };

    // 190 helpers of our own: the bench's children, and about 200 processes on the machine.
    constexpr std::size_t wanted = 190;
    std::vector<PROCESS_INFORMATION> helpers;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring helper(self);
    helper = helper.substr(0, helper.find_last_of(L'\\')) + L"\\kdwb_helper.exe";
    for (std::size_t attempt = 0; helpers.size() < wanted && attempt < 2 * wanted; ++attempt) {
        std::wstring commandLine = L"\"" + helper + L"\" sleep 60000";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (CreateProcessW(helper.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &process)) {
            helpers.push_back(process);
        }
    }

    Sleep(500);  // the last helpers finish starting
    const std::size_t processes = RawListing();
    const auto [library, raw] = BestInTurns(
        40, [&] { exports.deleteResult(exports.getAllProcesses()); }, [&] { RawListing(); });
    std::printf(
        "getAllProcesses (%zu processes): library %.1f us/call, raw loop %.1f us/call, library/raw %.2f (goal <= "
        "1.05)\n",
        processes, library, raw, library / raw);
    const double withJson = MicrosecondsPerCall(20, [&] {
        const auto handle = exports.getAllProcesses();
        CoTaskMemFree(exports.getResultValueAsJson(handle));
        exports.deleteResult(handle);
    });
    std::printf("getAllProcesses read as JSON: %.1f us/call\n", withJson);

    const DWORD parent = GetCurrentProcessId();
    const auto children = [&] { exports.deleteResult(exports.getProcessChildren(static_cast<int32_t>(parent))); };
    const auto [withQuery, bareQuery] = BestInTurns(30, children, [&] { ManagementChildIds(parent); });
    const auto [withScan, rawChildren] = BestInTurns(30, children, [&] { RawChildren(parent); });
    const double childrenCall = std::min(withQuery, withScan);
    const auto found = ManagementChildIds(parent);
    std::printf(
        "getProcessChildren (%zu children; the query found %zu): library %.1f us/call, bare management-service "
        "query %.1f us/call, library/query %.2f (goal <= 1.0); raw snapshot scan %.1f us/call, library/scan %.2f\n",
        RawChildren(parent), found ? found->size() : 0, childrenCall, bareQuery, childrenCall / bareQuery, rawChildren,
        childrenCall / rawChildren);

    for (auto& process : helpers) {
        TerminateProcess(process.hProcess, 0);
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    return 0;
}
