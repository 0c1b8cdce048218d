// getAllProcesses through the exports with 190 helpers of the bench's own on the machine, beside
// a raw loop of the same Win32 calls (a toolhelp snapshot, then per process OpenProcess, the
// image name, the parameters block and the exit test); and getProcessChildren for the bench's
// 190 children beside the bare management-service query that it makes (connect, query by parent
// id, read each row's ProcessID), and beside a raw snapshot scan for the parent id.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>
#include <objbase.h>
#include <wbemidl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "korvanel_daemon_windows_bridge.h"

// The Windows SDK's winternl.h leaves NT_SUCCESS to ntdef.h; mingw-w64's defines it.
#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#endif

namespace {

using Clock = std::chrono::steady_clock;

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

// The management service's children query as the library makes it, written as plain calls, COM
// entered and left per call as the library's does on a thread that has not entered it.
std::size_t BareChildrenQuery(DWORD parent) {
    std::size_t count = 0;
    // A thread that had already entered COM in this mode gets S_FALSE, which is also a success and
    // must be balanced at the end. A failed call must not be balanced.
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    IEnumWbemClassObject* rows = nullptr;
    // These parameters are BSTRs, which carry their length in front of the text, so a plain wide
    // literal will not do.
    BSTR space = SysAllocString(L"ROOT\\CIMV2");
    BSTR language = SysAllocString(L"WQL");
    const std::wstring text = L"Select * From Win32_Process Where ParentProcessID=" + std::to_wstring(parent);
    BSTR query = SysAllocString(text.c_str());
    // Each step runs only if the one before it succeeded, and pointers not reached stay null for
    // the cleanup. The proxy's security is set between connecting and querying so that the service
    // can act under the caller's identity.
    if (SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator))) &&
        SUCCEEDED(locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services)) &&
        SUCCEEDED(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE)) &&
        SUCCEEDED(services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                      &rows))) {
        for (;;) {
            IWbemClassObject* row = nullptr;
            ULONG returned = 0;
            // The query returns before its rows are ready, so each Next waits as long as it must.
            // The end of the rows and an error both leave the loop.
            if (rows->Next(WBEM_INFINITE, 1, &row, &returned) != WBEM_S_NO_ERROR || returned == 0) break;
            VARIANT id;
            VariantInit(&id);
            if (SUCCEEDED(row->Get(L"ProcessID", 0, &id, nullptr, nullptr))) ++count;
            // The variant and the row are released on every turn, whether or not the property
            // could be read.
            VariantClear(&id);
            row->Release();
        }
    }
    // The interfaces are released before COM is left, because they must not be used after that.
    if (rows != nullptr) rows->Release();
    if (services != nullptr) services->Release();
    if (locator != nullptr) locator->Release();
    SysFreeString(query);
    SysFreeString(language);
    SysFreeString(space);
    if (SUCCEEDED(entered)) CoUninitialize();
    return count;
}

// Gives the mean over all calls, so one slow call raises the figure of the whole batch. The number
// of calls must not be zero.
template <class Work>
double MicrosecondsPerCall(int calls, Work work) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

}  // namespace

int main() {
    HMODULE dll = LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
    if (dll == nullptr) return 1;
    Exports exports{
        reinterpret_cast<uint64_t (*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "getAllProcesses"))),
        reinterpret_cast<uint64_t (*)(int32_t)>(reinterpret_cast<void*>(GetProcAddress(dll, "getProcessChildren"))),
        reinterpret_cast<void (*)(uint64_t)>(reinterpret_cast<void*>(GetProcAddress(dll, "deleteResult"))),
        reinterpret_cast<char* (*)(uint64_t)>(reinterpret_cast<void*>(GetProcAddress(dll, "getResultValueAsJson"))),
    };

    // 190 helpers of our own: the bench's children, and about 200 processes on the machine.
    constexpr std::size_t wanted = 190;
    std::vector<PROCESS_INFORMATION> helpers;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring helper(self);
    helper = helper.substr(0, helper.find_last_of(L'\\')) + L"\\kdwb_helper.exe";
    // At most 380 attempts are made for 190 helpers, so a machine that refuses new processes
    // cannot hold the loop forever. There may then be fewer helpers, and the printed counts show
    // how many processes were really found.
    for (std::size_t attempt = 0; helpers.size() < wanted && attempt < 2 * wanted; ++attempt) {
        // CreateProcessW may write into the command line, so each attempt builds its own writable
        // string. The quotes keep a path with spaces in one piece.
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
    const int calls = 20;
    // Supplies the process count for the report and runs the raw path once before anything is
    // timed.
    std::size_t processes = RawListing();
    double library = 1e300, raw = 1e300;
    for (int round = 0; round < 3; ++round) {
        library =
            std::min(library, MicrosecondsPerCall(calls, [&] { exports.deleteResult(exports.getAllProcesses()); }));
        raw = std::min(raw, MicrosecondsPerCall(calls, [&] { RawListing(); }));
    }
    std::printf(
        "getAllProcesses (%zu processes): library %.1f us/call, raw loop %.1f us/call, library/raw %.2f (goal <= "
        "1.1)\n",
        processes, library, raw, library / raw);
    // A single batch, not the best of three like the figures above. The JSON text is a separate
    // allocation that the caller frees, apart from deleting the result.
    const double withJson = MicrosecondsPerCall(calls, [&] {
        const auto handle = exports.getAllProcesses();
        CoTaskMemFree(exports.getResultValueAsJson(handle));
        exports.deleteResult(handle);
    });
    std::printf("getAllProcesses read as JSON: %.1f us/call\n", withJson);

    const DWORD parent = GetCurrentProcessId();
    double children = 1e300, bareQuery = 1e300, rawChildren = 1e300;
    for (int round = 0; round < 3; ++round) {
        children = std::min(children, MicrosecondsPerCall(10, [&] {
                                exports.deleteResult(exports.getProcessChildren(static_cast<int32_t>(parent)));
                            }));
        // The bare query gets the same number of calls per round as the library, since the printed
        // ratio is taken between these two.
        bareQuery = std::min(bareQuery, MicrosecondsPerCall(10, [&] { BareChildrenQuery(parent); }));
        rawChildren = std::min(rawChildren, MicrosecondsPerCall(10, [&] { RawChildren(parent); }));
    }
    // Both counts are taken after the timing and while the helpers still run, so they describe the
    // same children that were measured.
    std::printf(
        "getProcessChildren (%zu children; the query found %zu): library %.1f us/call, bare management-service "
        "query %.1f us/call, library/query %.2f (goal <= 1.2); raw snapshot scan %.1f us/call\n",
        RawChildren(parent), BareChildrenQuery(parent), children, bareQuery, children / bareQuery, rawChildren);

    // Child processes outlive their parent on Windows, so they are ended here. The wait is capped
    // at five seconds each, so a helper that does not end cannot block the exit for good.
    for (auto& process : helpers) {
        TerminateProcess(process.hProcess, 0);
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    return 0;
}
