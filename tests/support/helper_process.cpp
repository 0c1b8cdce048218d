#include "helper_process.h"

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "wait_until.h"

std::wstring HelperProcess::Directory() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, length);
    return directory.substr(0, directory.find_last_of(L'\\'));
}

std::wstring HelperProcess::Path() { return Directory() + L"\\kdwb_helper.exe"; }

std::u16string HelperPath() {
    const std::wstring path = HelperProcess::Path();
    return std::u16string(path.begin(), path.end());
}

HelperProcess::HelperProcess(const std::wstring& arguments, const std::wstring& workingDirectory) {
    std::wstring commandLine = L"\"" + Path() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(Path().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup, &process)) {
        throw std::runtime_error("the helper did not start");
    }
    ::CloseHandle(process.hThread);
    process_ = process.hProcess;
    id_ = process.dwProcessId;
}

HelperProcess::~HelperProcess() {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, 5000);
    ::CloseHandle(process_);
}

bool HelperProcess::WaitForExit(DWORD milliseconds) const {
    return ::WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
}

void KillById(DWORD id) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (process == nullptr) return;
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 5000);
    ::CloseHandle(process);
}

HeldProcess::HeldProcess(DWORD id) : process_(::OpenProcess(SYNCHRONIZE, FALSE, id)), id_(id) {}

HeldProcess::~HeldProcess() {
    if (process_ != nullptr) ::CloseHandle(process_);
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept : process_(other.process_), id_(other.id_) {
    other.process_ = nullptr;
}

bool HeldProcess::WaitForExit(DWORD milliseconds) const {
    return process_ == nullptr || ::WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
}

std::vector<HeldProcess> Hold(const std::vector<DWORD>& ids) {
    std::vector<HeldProcess> held;
    held.reserve(ids.size());
    for (DWORD id : ids) held.emplace_back(id);
    return held;
}

std::optional<ULONGLONG> CreatedAt(DWORD id) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) return std::nullopt;
    FILETIME creation{}, exit{}, kernel{}, user{};
    const BOOL read = ::GetProcessTimes(process, &creation, &exit, &kernel, &user);
    ::CloseHandle(process);
    if (!read) return std::nullopt;
    return (static_cast<ULONGLONG>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

namespace {

// A creation time that the process has been given: no more than a day ahead of the clock.
bool Settled(ULONGLONG created) {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    constexpr ULONGLONG day = 24ull * 60 * 60 * 10'000'000;
    return created <= ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) + day;
}

}  // namespace

bool FinishedStarting(DWORD id) {
    const auto created = CreatedAt(id);
    return !created || Settled(*created);
}

std::vector<DWORD> ChildrenOf(DWORD parent, std::size_t count) {
    std::vector<DWORD> children;
    Korvanel::Daemon::Windows::Bridge::Testing::WaitUntil(
        [&] {
            children.clear();
            // Wine hands an ended id on at once, and the processes of its own prefix outlive the
            // ones that started them: a process older than `parent` records an earlier owner of its id.
            const auto parentCreated = CreatedAt(parent);
            HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
            PROCESSENTRY32W entry{};
            entry.dwSize = sizeof entry;
            for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
                if (entry.th32ParentProcessID != parent || entry.th32ProcessID == parent) continue;
                const auto created = CreatedAt(entry.th32ProcessID);
                if (parentCreated && created && *created >= *parentCreated) children.push_back(entry.th32ProcessID);
            }
            ::CloseHandle(snapshot);
            return children.size() >= count && std::all_of(children.begin(), children.end(), FinishedStarting);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    return children;
}
