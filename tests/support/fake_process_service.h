#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "process/platform/process_service.h"
#include "test_doubles.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

namespace Platform = Process::Platform;

// A process table in memory, with a log of every call that a test can read back. Several
// entries may carry one id, as when an id passes to a new process: a lookup finds the live one
// (else the newest), and an opened object keeps reaching the entry it was opened on.
class FakeProcessService final : public Platform::ProcessService {
public:
    struct Entry {
        std::int32_t id = 0;
        std::int32_t parentId = 0;
        Platform::CreationTime created = 0;
        std::u16string exeFile = u"fake.exe";
        Platform::StartParameters parameters;
        bool alive = true;
        bool refuseOpen = false;           // OpenProcess says "Access is denied" whatever is asked
        bool refuseChanges = false;        // the same, except for the limited query right
        bool refuseTerminate = false;      // TerminateProcess says "Access is denied"
        bool endsWhenOpened = false;       // ends between the snapshot (or the table's reading) and the lookup
        bool endsAfterOpened = false;      // ends between its lookup and its termination
        bool endsWhileRead = false;        // ends as its start parameters are read, which then read empty
        bool startingUntilOpened = false;  // the table has no creation time for it until it is opened
        // Still starting for this many readings of its creation time through a handle (-1: for
        // ever): they read the latest time there is, and its start parameters read only the
        // image path meanwhile.
        int startingReadings = 0;
        bool startsWhileRead = false;  // the start completes during the first reading of its parameters
        // Has its creation time, but its parameters read only the image path for this many
        // readings (-1: for ever), as those of a process still putting them in place.
        int partialReadings = 0;
        bool memoryUnreadable = false;        // opened without the right to read its memory: only the image path reads
        std::vector<std::int32_t> endWithIt;  // processes that end by themselves when this one is terminated
        Process::PriorityClass priority = Process::PriorityClass::Normal;
        std::size_t readings = 0;
        std::vector<double> processorTimes;  // one reading per lookup, in order
        bool endsAfterFirstReading = false;
        // The private working set as each source has it; none where the source lacks it.
        std::optional<double> countersBytes, systemBytes, performanceCounterBytes;
        std::vector<std::int32_t> threads;
        std::vector<std::int32_t> refusingThreads;  // refuse their affinity
        std::vector<std::int32_t> endedThreads;     // listed, but ended before their turn
        std::optional<std::int32_t> endsAtThread;   // the whole process ends as this thread's turn comes
        std::vector<std::pair<std::int32_t, std::int64_t>> affinities;  // (thread, mask) set, in order
    };

    std::int32_t processorCount = 4;
    // The system time: the entries' creation times are long past, unless a test makes one young.
    Platform::CreationTime now = 1'000'000'000'000;
    // The process that calls the service; none of the table's unless a test makes it one.
    std::int32_t currentProcessId = -1;
    // Called as the process table has been read (its `reading`th time, from 1), before the
    // reading is handed back: what a test does here happens after the reading.
    std::function<void(int reading)> onTableRead;

    Entry& Add(Entry entry) {
        std::lock_guard lock(guard_);
        return table_.emplace_back(std::move(entry));
    }
    Entry& At(std::int32_t id) {
        std::lock_guard lock(guard_);
        return *Find(id);
    }
    // The id passes on: the process that had it ends, and a new one records `parentId`.
    Entry& Reuse(std::int32_t id, std::int32_t parentId, Platform::CreationTime created) {
        std::lock_guard lock(guard_);
        Find(id)->alive = false;
        return Add({.id = id, .parentId = parentId, .created = created});
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(guard_);
        return log_;
    }
    void ClearLog() {
        std::lock_guard lock(guard_);
        log_.clear();
    }

    std::vector<Platform::SnapshotEntry> Snapshot() override {
        std::lock_guard lock(guard_);
        std::vector<Platform::SnapshotEntry> entries;
        for (const auto& e : table_) {
            if (e.alive) entries.push_back({e.id, e.parentId, e.exeFile});
        }
        return entries;
    }

    std::vector<Platform::TableEntry> ReadProcessTable() override {
        std::lock_guard lock(guard_);
        log_.push_back("table");
        std::vector<Platform::TableEntry> entries;
        for (const auto& e : table_) {
            if (e.alive)
                entries.push_back({e.id, e.parentId, e.startingUntilOpened ? Platform::stillStarting : e.created});
        }
        if (onTableRead) onTableRead(++tableReadings_);
        return entries;
    }

    std::unique_ptr<Platform::NativeProcess> Open(std::int32_t id, Platform::Access access) override {
        std::lock_guard lock(guard_);
        Note("open", id);
        Entry* entry = Find(id);
        if (entry != nullptr && entry->endsWhenOpened) entry->alive = false;
        if (entry == nullptr || !entry->alive) throw Platform::NotRunningFailure(id);
        if (entry->refuseOpen || (entry->refuseChanges && access != Platform::Access::Query)) {
            throw Failure(u"Access is denied", 5, Failure::Kind::AccessDenied);
        }
        if (entry->endsAfterOpened) entry->alive = false;
        entry->startingUntilOpened = false;
        return std::make_unique<Native>(*this, *entry);
    }

    std::int32_t LogicalProcessorCount() override { return processorCount; }
    Platform::CreationTime Now() override { return now; }

    std::int32_t CurrentProcessId() override { return currentProcessId; }

    std::optional<double> SystemInformationPrivateWorkingSet(std::int32_t id) override {
        std::lock_guard lock(guard_);
        Note("system information", id);
        Entry* entry = Find(id);
        return entry != nullptr && entry->alive ? entry->systemBytes : std::nullopt;
    }

    double PerformanceCounterPrivateWorkingSet(std::int32_t id) override {
        std::lock_guard lock(guard_);
        Note("performance counters", id);
        Entry* entry = Find(id);
        if (entry == nullptr || !entry->alive || !entry->performanceCounterBytes) {
            throw Failure(u"The process has no instance in the performance counters", ErrorCode::NotFound);
        }
        return *entry->performanceCounterBytes;
    }

private:
    class Native final : public Platform::NativeProcess {
    public:
        Native(FakeProcessService& service, Entry& entry) : service_(service), entry_(entry) {}
        std::int32_t Id() const override { return entry_.id; }
        std::u16string ShortName() override { return u"fake"; }
        Platform::StartParameters ReadStartParameters() override {
            std::lock_guard lock(service_.guard_);
            if (entry_.memoryUnreadable) return {entry_.parameters.fileName, u"", u"", false};
            if (entry_.partialReadings != 0) {
                if (entry_.partialReadings > 0) --entry_.partialReadings;
                return {entry_.parameters.fileName, u"", u""};
            }
            if (entry_.startingReadings != 0 || entry_.startsWhileRead) {
                entry_.startsWhileRead = false;
                return {entry_.parameters.fileName, u"", u""};
            }
            if (!entry_.endsWhileRead) return entry_.parameters;
            entry_.alive = false;
            return {entry_.parameters.fileName, u"", u""};
        }
        void Terminate() override {
            std::lock_guard lock(service_.guard_);
            service_.Note("terminate", entry_.id);
            if (entry_.refuseTerminate) throw Failure(u"Access is denied", 5, Failure::Kind::AccessDenied);
            if (!entry_.alive)
                throw Failure(u"Access is denied", 5,
                              Failure::Kind::AccessDenied);  // as Windows does for an ended process
            entry_.alive = false;
            for (std::int32_t other : entry_.endWithIt) service_.Find(other)->alive = false;
        }
        bool HasExited() override {
            std::lock_guard lock(service_.guard_);
            return !entry_.alive;
        }
        bool WaitForExit(std::uint32_t) override { return HasExited(); }
        std::optional<Platform::CreationTime> GetCreationTime() override {
            std::lock_guard lock(service_.guard_);
            if (entry_.startingReadings == 0) return entry_.created;
            if (entry_.startingReadings > 0) --entry_.startingReadings;
            return Platform::stillStarting;
        }
        Process::PriorityClass GetPriority() override { return entry_.priority; }
        void SetPriority(Process::PriorityClass priority) override { entry_.priority = priority; }
        double TotalProcessorTimeMilliseconds() override {
            const double reading = entry_.processorTimes.at(entry_.readings++ % entry_.processorTimes.size());
            if (entry_.endsAfterFirstReading) entry_.alive = false;
            return reading;
        }
        std::optional<double> MemoryCountersPrivateWorkingSet() override {
            std::lock_guard lock(service_.guard_);
            service_.Note("memory counters", entry_.id);
            return entry_.countersBytes;
        }
        std::vector<std::unique_ptr<Platform::NativeThread>> Threads() override {
            std::lock_guard lock(service_.guard_);
            std::vector<std::unique_ptr<Platform::NativeThread>> threads;
            if (!entry_.alive) return threads;
            for (std::int32_t thread : entry_.threads)
                threads.push_back(std::make_unique<Thread>(service_, entry_, thread));
            return threads;
        }

    private:
        FakeProcessService& service_;
        Entry& entry_;
    };

    class Thread final : public Platform::NativeThread {
    public:
        Thread(FakeProcessService& service, Entry& process, std::int32_t id)
            : service_(service), process_(process), id_(id) {}
        std::int32_t Id() const override { return id_; }
        void SetAffinity(std::int64_t mask) override {
            std::lock_guard lock(service_.guard_);
            if (process_.endsAtThread == id_) process_.alive = false;
            if (HasEnded())
                throw Failure(u"Access is denied", 5,
                              Failure::Kind::AccessDenied);  // as Windows does for an ended thread
            if (Contains(process_.refusingThreads)) throw Failure(u"The parameter is incorrect", 87);
            process_.affinities.emplace_back(id_, mask);
        }
        void SetIdealProcessor(std::int32_t) override {}
        std::int32_t GetPriority() override { return 0; }
        void SetPriority(std::int32_t) override {}
        bool HasEnded() override {
            std::lock_guard lock(service_.guard_);
            return !process_.alive || Contains(process_.endedThreads);
        }

    private:
        bool Contains(const std::vector<std::int32_t>& ids) const {
            return std::find(ids.begin(), ids.end(), id_) != ids.end();
        }
        FakeProcessService& service_;
        Entry& process_;
        std::int32_t id_;
    };

    Entry* Find(std::int32_t id) {
        Entry* newest = nullptr;
        for (auto& e : table_) {
            if (e.id != id) continue;
            if (e.alive) return &e;
            newest = &e;
        }
        return newest;
    }
    void Note(const char* what, std::int32_t id) { log_.push_back(std::string(what) + " " + std::to_string(id)); }

    std::recursive_mutex guard_;
    std::deque<Entry> table_;  // entries never move, so opened objects may point at them
    std::vector<std::string> log_;
    int tableReadings_ = 0;
};

// While alive, the process service is `fake`.
class FakeProcessScope {
public:
    FakeProcessScope() : swap_(service) {}
    FakeProcessService service;

private:
    SeamSwap<Platform::ProcessService> swap_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
