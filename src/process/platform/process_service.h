#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result/process_result.h"
#include "failure.h"
#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::Platform {

// What an operation will do with a process; the Win32 side opens it with the least access that
// covers these.
enum class Access : unsigned {
    Query = 1,       // exit test, times, priority reading, image name
    ReadMemory = 2,  // start parameters, memory figures
    Terminate = 4,
    SetInformation = 8,  // priority setting
    Wait = 16,           // waiting for its end
};
constexpr Access operator|(Access a, Access b) noexcept {
    return static_cast<Access>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool Has(Access set, Access flag) noexcept {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

// One process as the process snapshot lists it.
struct SnapshotEntry {
    std::int32_t id = 0;
    std::int32_t parentId = 0;
    std::u16string exeFile;  // the image's file name with its extension, no directory
};

// Creation time in 100-nanosecond units since 1601 (the platform's file time).
using CreationTime = std::uint64_t;
// The creation time of a process that the system lists before it has finished starting and has
// none yet (Wine gives a process its time only as its start completes). It is the latest time
// there is: such a process is younger than any other, and has started no process yet.
constexpr CreationTime stillStarting = std::numeric_limits<CreationTime>::max();

// One process as the system's process table records it. Its creation time tells it apart from
// every other process that has had or will have its id.
struct TableEntry {
    std::int32_t id = 0;
    std::int32_t parentId = 0;
    CreationTime created = 0;
};

// What a process was started with, as far as the platform lets the library read it; empty texts
// when it does not.
struct StartParameters {
    std::u16string fileName;
    std::u16string commandLine;
    std::u16string workingDirectory;
    // Whether the handle may read the process's memory, where the command line and the directory
    // are: without that right they stay empty for good.
    bool memoryReadable = true;
};

// One thread of a process, opened once when the process's threads were listed: every operation
// goes through that handle, so that a thread id handed on meanwhile never names another thread.
class NativeThread {
public:
    virtual ~NativeThread() = default;
    virtual std::int32_t Id() const = 0;
    // All 64 bits of the mask go to the platform unchanged.
    virtual void SetAffinity(std::int64_t mask) = 0;
    virtual void SetIdealProcessor(std::int32_t processorNumber) = 0;
    virtual std::int32_t GetPriority() = 0;
    virtual void SetPriority(std::int32_t priority) = 0;
    // True once the thread has ended.
    virtual bool HasEnded() = 0;
};

// A platform process object: one open handle on one process.
class NativeProcess {
public:
    virtual ~NativeProcess() = default;
    virtual std::int32_t Id() const = 0;
    // Program file name without directory and extension.
    virtual std::u16string ShortName() = 0;
    // Never fails: what cannot be read stays empty.
    virtual StartParameters ReadStartParameters() = 0;
    // Fails when refused (the message is the platform's "Access is denied") or already ended.
    virtual void Terminate() = 0;
    virtual bool HasExited() = 0;
    // True once it has ended, waiting up to `milliseconds` for that (an object opened without
    // the right to wait answers at once).
    virtual bool WaitForExit(std::uint32_t milliseconds) = 0;
    virtual std::optional<CreationTime> GetCreationTime() = 0;
    virtual PriorityClass GetPriority() = 0;
    virtual void SetPriority(PriorityClass priority) = 0;
    // User plus kernel time of all its threads, in milliseconds.
    virtual double TotalProcessorTimeMilliseconds() = 0;
    // The private working set in bytes from the process's own memory counters; none when the
    // system refuses the form that holds it or fills only a shorter one.
    virtual std::optional<double> MemoryCountersPrivateWorkingSet() = 0;
    // The process's threads now, in the platform's order, each opened as it is listed. A thread
    // that has ended by then, or whose id has passed to a thread of another process, is left out.
    virtual std::vector<std::unique_ptr<NativeThread>> Threads() = 0;
};

// The operating system's process facilities.
class ProcessService {
public:
    virtual ~ProcessService() = default;
    virtual std::vector<SnapshotEntry> Snapshot() = 0;
    // Every process of the machine with its recorded parent and its creation time, from one
    // reading of the system's process table, in the table's order.
    virtual std::vector<TableEntry> ReadProcessTable() = 0;
    // A fresh object per call; a Failure of kind NotRunning when no running process has the id.
    virtual std::unique_ptr<NativeProcess> Open(std::int32_t id, Access access) = 0;
    // The id of the process that the library runs in: the host's.
    virtual std::int32_t CurrentProcessId() = 0;
    // Positive and constant while the library is loaded.
    virtual std::int32_t LogicalProcessorCount() = 0;
    // The system time now, in the units of a creation time: a process's age is measured by it.
    virtual CreationTime Now() = 0;
    // The private working set in bytes of the process `id` from the system's process
    // information; none when the system has no entry for it or leaves the figure unfilled.
    virtual std::optional<double> SystemInformationPrivateWorkingSet(std::int32_t id) = 0;
    // The same from the performance counters, the instance chosen by its process id; fails with
    // the counters' own failure when they have none.
    virtual double PerformanceCounterPrivateWorkingSet(std::int32_t id) = 0;
};

using ProcessServiceSeam = Seam<ProcessService>;

// The lookup's failure when no running process has the id.
Failure NotRunningFailure(std::int32_t id);
bool IsNotRunning(const Failure& failure) noexcept;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::Platform

template <>
Korvanel::Daemon::Windows::Bridge::Process::Platform::ProcessService& Korvanel::Daemon::Windows::Bridge::Seam<
    Korvanel::Daemon::Windows::Bridge::Process::Platform::ProcessService>::Platform();
