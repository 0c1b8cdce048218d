#include <windows.h>
#include <tlhelp32.h>
#include <psapi.h>
#include <winternl.h>

#include <cstddef>

#include "process/command_line.h"
#include "process/platform/process_service.h"
#include "process/platform/win32/listed_threads.h"
#include "process/platform/win32/private_working_set.h"
#include "process/platform/win32/start_parameters.h"
#include "process/platform/win32/system_process_table.h"
#include "win32/nt_success.h"
#include "win32/process_times.h"
#include "win32/scoped_handle.h"
#include "win32/system_failure.h"
#include "win32/wine.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32 {

static_assert(Bridge::Win32::stillStarting == stillStarting,
              "the Win32 layer and the walk mean one time by a process still starting");

namespace {

using Bridge::Win32::CreationTimeOf;
using Bridge::Win32::RunningUnderWine;
using Bridge::Win32::ScopedHandle;
using Bridge::Win32::SystemFailure;
using Bridge::Win32::ThrowLastError;
using Bridge::Win32::ThrowSystemError;

// The rights each kind of use needs. Unless the use is waiting, SYNCHRONIZE and PROCESS_VM_READ
// are wanted, not required: a process that refuses them can still be queried through the
// limited right.
DWORD RequiredRights(Access access) {
    DWORD rights = PROCESS_QUERY_LIMITED_INFORMATION;
    if (Has(access, Access::Terminate)) rights |= PROCESS_TERMINATE;
    if (Has(access, Access::SetInformation)) rights |= PROCESS_SET_INFORMATION;
    if (Has(access, Access::Wait)) rights |= SYNCHRONIZE;
    return rights;
}

DWORD WantedRights(Access access) {
    DWORD rights = RequiredRights(access) | SYNCHRONIZE;
    if (Has(access, Access::ReadMemory)) rights |= PROCESS_VM_READ;
    return rights;
}

std::u16string ImagePath(HANDLE process) {
    wchar_t path[MAX_PATH * 2];
    DWORD size = static_cast<DWORD>(std::size(path));
    if (::QueryFullProcessImageNameW(process, 0, path, &size)) {
        return std::u16string(reinterpret_cast<const char16_t*>(path), size);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    std::u16string longPath(32768, u'\0');  // the longest path the platform has
    size = static_cast<DWORD>(longPath.size());
    if (!::QueryFullProcessImageNameW(process, 0, reinterpret_cast<wchar_t*>(longPath.data()), &size)) return {};
    longPath.resize(size);
    return longPath;
}

std::u16string SnapshotName(std::int32_t id);

double Milliseconds(const FILETIME& time) {
    const auto ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<double>(ticks) / 10000.0;  // 100-nanosecond units
}

// The rights a listed thread is opened with: the least that its operations need. Windows takes
// the limited rights for affinity and priority; Wine's server checks the full
// THREAD_SET_INFORMATION for both and refuses the limited one.
DWORD ThreadRights() noexcept {
    return THREAD_QUERY_LIMITED_INFORMATION |
           (RunningUnderWine() ? THREAD_SET_INFORMATION : THREAD_SET_LIMITED_INFORMATION);
}

// A thread opened once, when its process's threads were listed; or the refusal of that opening,
// which each operation then raises.
class Win32Thread final : public NativeThread {
public:
    Win32Thread(DWORD id, ScopedHandle handle) noexcept : id_(id), handle_(std::move(handle)) {}
    Win32Thread(DWORD id, Failure refusal) : id_(id), refusal_(std::move(refusal)) {}
    std::int32_t Id() const override { return static_cast<std::int32_t>(id_); }

    void SetAffinity(std::int64_t mask) override {
        if (::SetThreadAffinityMask(Handle(), static_cast<DWORD_PTR>(mask)) == 0) ThrowLastError();
    }
    void SetIdealProcessor(std::int32_t processorNumber) override {
        // The one setting that needs the full THREAD_SET_INFORMATION: a duplicate of the same
        // handle with that right, so that it still reaches this very thread.
        ScopedHandle full;
        if (!::DuplicateHandle(::GetCurrentProcess(), Handle(), ::GetCurrentProcess(), full.Receive(),
                               THREAD_SET_INFORMATION, FALSE, 0)) {
            ThrowLastError();
        }
        if (::SetThreadIdealProcessor(full.Get(), static_cast<DWORD>(processorNumber)) == static_cast<DWORD>(-1)) {
            ThrowLastError();
        }
    }
    std::int32_t GetPriority() override {
        const int priority = ::GetThreadPriority(Handle());
        if (priority == THREAD_PRIORITY_ERROR_RETURN) ThrowLastError();
        return priority;
    }
    void SetPriority(std::int32_t priority) override {
        if (!::SetThreadPriority(Handle(), priority)) ThrowLastError();
    }
    bool HasEnded() override {
        if (!handle_) return false;  // refused: nothing is known of it
        // A thread that itself returned 259 (STILL_ACTIVE) reads as running.
        DWORD code = 0;
        if (!::GetExitCodeThread(handle_.Get(), &code)) ThrowLastError();
        return code != STILL_ACTIVE;
    }

private:
    HANDLE Handle() const {
        if (!handle_) throw *refusal_;
        return handle_.Get();
    }
    DWORD id_;
    ScopedHandle handle_;
    std::optional<Failure> refusal_;
};

class Win32Process final : public NativeProcess {
public:
    Win32Process(std::int32_t id, ScopedHandle handle, DWORD rights)
        : id_(id), handle_(std::move(handle)), rights_(rights) {}

    std::int32_t Id() const override { return id_; }

    std::u16string ShortName() override {
        const auto path = ImagePath(handle_.Get());
        // The System process and a few others have no image path; the snapshot still names them.
        return path.empty() ? SnapshotName(id_) : ShortNameOf(path);
    }

    StartParameters ReadStartParameters() override {
        StartParameters parameters;
        parameters.fileName = ImagePath(handle_.Get());
        parameters.memoryReadable = (rights_ & PROCESS_VM_READ) != 0;
        if (parameters.memoryReadable) {
            auto block = ReadParametersBlock(handle_.Get());
            parameters.commandLine = std::move(block.commandLine);
            parameters.workingDirectory = std::move(block.currentDirectory);
        }
        return parameters;
    }

    void Terminate() override {
        if (!::TerminateProcess(handle_.Get(), 1)) ThrowLastError();
    }

    bool HasExited() override { return WaitForExit(0); }

    bool WaitForExit(std::uint32_t milliseconds) override {
        if ((rights_ & SYNCHRONIZE) != 0) {
            const DWORD wait = ::WaitForSingleObject(handle_.Get(), milliseconds);
            if (wait == WAIT_FAILED) ThrowLastError();
            return wait == WAIT_OBJECT_0;
        }
        // Without SYNCHRONIZE the exit code is all there is; a process that returned 259 itself
        // reads as running.
        DWORD code = 0;
        if (!::GetExitCodeProcess(handle_.Get(), &code)) ThrowLastError();
        return code != STILL_ACTIVE;
    }

    std::optional<CreationTime> GetCreationTime() override { return CreationTimeOf(handle_.Get()); }

    PriorityClass GetPriority() override {
        const DWORD priority = ::GetPriorityClass(handle_.Get());
        if (priority == 0) ThrowLastError();
        return PriorityClassFromNumber(static_cast<std::int32_t>(priority));
    }

    void SetPriority(PriorityClass priority) override {
        if (!::SetPriorityClass(handle_.Get(), static_cast<DWORD>(priority))) ThrowLastError();
    }

    double TotalProcessorTimeMilliseconds() override {
        FILETIME creation{}, exit{}, kernel{}, user{};
        if (!::GetProcessTimes(handle_.Get(), &creation, &exit, &kernel, &user)) ThrowLastError();
        return Milliseconds(kernel) + Milliseconds(user);
    }

    std::optional<double> MemoryCountersPrivateWorkingSet() override {
        return Platform::Win32::MemoryCountersPrivateWorkingSet(handle_.Get());
    }

    std::vector<std::unique_ptr<NativeThread>> Threads() override {
        ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
        if (!snapshot) ThrowLastError();
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        if (!::Thread32First(snapshot.Get(), &entry)) {
            if (::GetLastError() == ERROR_NO_MORE_FILES) return {};
            ThrowLastError();
        }
        const auto owner = static_cast<DWORD>(id_);
        std::vector<DWORD> listed;
        do {
            if (entry.th32OwnerProcessID == owner) listed.push_back(entry.th32ThreadID);
        } while (::Thread32Next(snapshot.Get(), &entry));
        return OpenListedThreads(owner, listed);
    }

private:
    std::int32_t id_;
    ScopedHandle handle_;
    DWORD rights_;
};

template <class Visit>
void ForEachSnapshotProcess(Visit&& visit) {
    ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) ThrowLastError();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.Get(), &entry)) {
        if (::GetLastError() == ERROR_NO_MORE_FILES) return;
        ThrowLastError();
    }
    do {
        if (!visit(entry)) return;
    } while (::Process32NextW(snapshot.Get(), &entry));
    if (::GetLastError() != ERROR_NO_MORE_FILES) ThrowLastError();
}

bool InSnapshot(std::int32_t id) {
    bool found = false;
    ForEachSnapshotProcess([&](const PROCESSENTRY32W& entry) {
        found = static_cast<std::int32_t>(entry.th32ProcessID) == id;
        return !found;
    });
    return found;
}

std::u16string SnapshotName(std::int32_t id) {
    std::u16string name;
    ForEachSnapshotProcess([&](const PROCESSENTRY32W& entry) {
        if (static_cast<std::int32_t>(entry.th32ProcessID) != id) return true;
        name = ShortNameOf(reinterpret_cast<const char16_t*>(entry.szExeFile));
        return false;
    });
    return name;
}

class Win32ProcessService final : public ProcessService {
public:
    std::vector<SnapshotEntry> Snapshot() override {
        std::vector<SnapshotEntry> entries;
        ForEachSnapshotProcess([&](const PROCESSENTRY32W& entry) {
            entries.push_back({static_cast<std::int32_t>(entry.th32ProcessID),
                               static_cast<std::int32_t>(entry.th32ParentProcessID),
                               reinterpret_cast<const char16_t*>(entry.szExeFile)});
            return true;
        });
        return entries;
    }

    std::unique_ptr<NativeProcess> Open(std::int32_t id, Access access) override {
        DWORD rights = WantedRights(access);
        ScopedHandle handle(::OpenProcess(rights, FALSE, static_cast<DWORD>(id)));
        // Asked again with the required rights alone only when they are fewer: a refused kill
        // is refused once.
        if (!handle && ::GetLastError() == ERROR_ACCESS_DENIED && RequiredRights(access) != rights) {
            rights = RequiredRights(access);
            handle.Reset(::OpenProcess(rights, FALSE, static_cast<DWORD>(id)));
        }
        if (!handle) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_INVALID_PARAMETER) throw SystemFailure(error);
            // OpenProcess answers ERROR_INVALID_PARAMETER for an id that no process has, and for
            // the idle process (0), which Windows lists but which is no process object. Where
            // the snapshot has no process 0 (Wine), 0 is as missing as any other id.
            if (id != 0 || !InSnapshot(0)) throw NotRunningFailure(id);
            throw SystemFailure(ERROR_ACCESS_DENIED);
        }
        auto process = std::make_unique<Win32Process>(id, std::move(handle), rights);
        // An ended process stays open-able while anyone holds a handle to it; it is not running.
        if (process->HasExited()) throw NotRunningFailure(id);
        return process;
    }

    CreationTime Now() override { return Bridge::Win32::FileTimeNow(); }

    std::vector<TableEntry> ReadProcessTable() override {
        const SystemProcessTable table;
        if (!NT_SUCCESS(table.Status())) ThrowSystemError(::RtlNtStatusToDosError(table.Status()));
        const std::uint64_t now = Bridge::Win32::FileTimeNow();
        std::vector<TableEntry> entries;
        table.ForEach([&](const ProcessInformationEntry& entry) {
            entries.push_back(
                {static_cast<std::int32_t>(reinterpret_cast<ULONG_PTR>(entry.UniqueProcessId)),
                 static_cast<std::int32_t>(reinterpret_cast<ULONG_PTR>(entry.InheritedFromUniqueProcessId)),
                 Bridge::Win32::SettledCreationTime(static_cast<CreationTime>(entry.CreateTime.QuadPart), now)});
            return true;
        });
        return entries;
    }

    std::int32_t CurrentProcessId() override { return static_cast<std::int32_t>(::GetCurrentProcessId()); }

    std::optional<double> SystemInformationPrivateWorkingSet(std::int32_t id) override {
        return Platform::Win32::SystemInformationPrivateWorkingSet(static_cast<DWORD>(id));
    }

    double PerformanceCounterPrivateWorkingSet(std::int32_t id) override {
        return Platform::Win32::PerformanceCounterPrivateWorkingSet(static_cast<DWORD>(id));
    }

    std::int32_t LogicalProcessorCount() override {
        // Every group's processors.
        const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        return all > 0 ? static_cast<std::int32_t>(all) : 1;
    }
};

// Whether the thread `id`, which refused the rights, may still be one of `owner`'s: the limited
// right alone tells whether it has ended or its id has passed to a thread of another process
// since the snapshot. What cannot be read counts for it.
bool MayBeThreadOf(DWORD id, DWORD owner) {
    ScopedHandle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!thread) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    const DWORD threadOwner = ::GetProcessIdOfThread(thread.Get());
    return threadOwner == 0 || threadOwner == owner;
}

}  // namespace

std::vector<std::unique_ptr<NativeThread>> OpenListedThreads(DWORD owner, const std::vector<DWORD>& listed) {
    std::vector<std::unique_ptr<NativeThread>> threads;
    for (const DWORD id : listed) {
        ScopedHandle thread(::OpenThread(ThreadRights(), FALSE, id));
        if (!thread) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_INVALID_PARAMETER) continue;  // ended since the snapshot
            if (!MayBeThreadOf(id, owner)) continue;
            threads.push_back(std::make_unique<Win32Thread>(id, SystemFailure(error)));
            continue;
        }
        // The id may have passed to a thread of another process since the snapshot.
        const DWORD threadOwner = ::GetProcessIdOfThread(thread.Get());
        if (threadOwner == 0) {
            threads.push_back(std::make_unique<Win32Thread>(id, SystemFailure(::GetLastError())));
        } else if (threadOwner == owner) {
            threads.push_back(std::make_unique<Win32Thread>(id, std::move(thread)));
        }
    }
    return threads;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32

namespace {
// Made before any code runs, so that a first use needs no memory and waits for no other thread.
constinit Korvanel::Daemon::Windows::Bridge::Process::Platform::Win32::Win32ProcessService platform;
}  // namespace

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::ProcessService& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::Process::Platform::ProcessService>::Platform() {
    return platform;
}
