#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "process/platform/process_service.h"
#include "test_doubles.h"

namespace Korvanel::Daemon::Windows::Bridge::Testing {

namespace Platform = Process::Platform;

// A process table in memory, with a log of every call that a test can read back.
class FakeProcessService final : public Platform::ProcessService {
public:
    struct Entry {
        std::int32_t id = 0;
        std::int32_t parentId = 0;
        Platform::CreationTime created = 0;
        std::u16string exeFile = u"fake.exe";
        Platform::StartParameters parameters;
        bool alive = true;
        bool refuseOpen = false;       // OpenProcess says "Access is denied"
        bool refuseTerminate = false;  // TerminateProcess says "Access is denied"
        bool endsWhenOpened = false;   // ends between the snapshot and the lookup
        bool endsWhenChildrenListed = false;  // ends between its lookup and its termination
        std::vector<std::int32_t> endWithIt;  // processes that end by themselves when this one is terminated
        Process::PriorityClass priority = Process::PriorityClass::Normal;
        std::size_t readings = 0;
        std::vector<double> processorTimes;  // one reading per lookup, in order
        bool endsAfterFirstReading = false;
        double privateBytes = 0;
        std::vector<std::int32_t> threads;
        std::vector<std::int32_t> refusingThreads;  // refuse their affinity
        std::vector<std::pair<std::int32_t, std::int64_t>> affinities;  // (thread, mask) set, in order
    };

    std::int32_t processorCount = 4;

    void Add(Entry entry) {
        std::lock_guard lock(guard_);
        table_.push_back(std::move(entry));
    }
    Entry& At(std::int32_t id) {
        std::lock_guard lock(guard_);
        return *Find(id);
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

    std::unique_ptr<Platform::NativeProcess> Open(std::int32_t id, Platform::Access) override {
        std::lock_guard lock(guard_);
        Note("open", id);
        Entry* entry = Find(id);
        if (entry != nullptr && entry->endsWhenOpened) entry->alive = false;
        if (entry == nullptr || !entry->alive) throw Platform::NotRunningFailure(id);
        if (entry->refuseOpen) throw Failure(u"Access is denied", 5, Failure::Kind::AccessDenied);
        return std::make_unique<Native>(*this, id);
    }

    std::int32_t LogicalProcessorCount() override { return processorCount; }

    std::vector<std::int32_t> QueryChildIds(std::int32_t parentId) override {
        std::lock_guard lock(guard_);
        Note("children", parentId);
        if (Entry* parent = Find(parentId); parent != nullptr && parent->endsWhenChildrenListed) parent->alive = false;
        std::vector<std::int32_t> ids;
        for (const auto& e : table_) {
            if (e.alive && e.parentId == parentId) ids.push_back(e.id);
        }
        return ids;
    }

private:
    class Native final : public Platform::NativeProcess {
    public:
        Native(FakeProcessService& service, std::int32_t id) : service_(service), id_(id) {}
        std::int32_t Id() const override { return id_; }
        std::u16string ShortName() override { return u"fake"; }
        Platform::StartParameters ReadStartParameters() override { return service_.At(id_).parameters; }
        void Terminate() override {
            std::lock_guard lock(service_.guard_);
            service_.Note("terminate", id_);
            Entry* entry = service_.Find(id_);
            if (entry->refuseTerminate) throw Failure(u"Access is denied", 5, Failure::Kind::AccessDenied);
            if (!entry->alive) throw Failure(u"Access is denied", 5, Failure::Kind::AccessDenied);  // as Windows does for an ended process
            entry->alive = false;
            for (std::int32_t other : entry->endWithIt) service_.Find(other)->alive = false;
        }
        bool HasExited() override { return !service_.At(id_).alive; }
        std::optional<Platform::CreationTime> GetCreationTime() override { return service_.At(id_).created; }
        Process::PriorityClass GetPriority() override { return service_.At(id_).priority; }
        void SetPriority(Process::PriorityClass priority) override { service_.At(id_).priority = priority; }
        double TotalProcessorTimeMilliseconds() override {
            Entry& entry = service_.At(id_);
            const double reading = entry.processorTimes.at(entry.readings++ % entry.processorTimes.size());
            if (entry.endsAfterFirstReading) entry.alive = false;
            return reading;
        }
        double PrivateWorkingSetBytes() override { return service_.At(id_).privateBytes; }
        std::vector<std::unique_ptr<Platform::NativeThread>> Threads() override {
            std::vector<std::unique_ptr<Platform::NativeThread>> threads;
            for (std::int32_t thread : service_.At(id_).threads) threads.push_back(std::make_unique<Thread>(service_, id_, thread));
            return threads;
        }

    private:
        FakeProcessService& service_;
        std::int32_t id_;
    };

    class Thread final : public Platform::NativeThread {
    public:
        Thread(FakeProcessService& service, std::int32_t process, std::int32_t id) : service_(service), process_(process), id_(id) {}
        std::int32_t Id() const override { return id_; }
        void SetAffinity(std::int64_t mask) override {
            Entry& entry = service_.At(process_);
            for (std::int32_t refusing : entry.refusingThreads) {
                if (refusing == id_) throw Failure(u"The parameter is incorrect", 87);
            }
            entry.affinities.emplace_back(id_, mask);
        }
        void SetIdealProcessor(std::int32_t) override {}
        std::int32_t GetPriority() override { return 0; }
        void SetPriority(std::int32_t) override {}

    private:
        FakeProcessService& service_;
        std::int32_t process_, id_;
    };

    Entry* Find(std::int32_t id) {
        auto found = std::find_if(table_.begin(), table_.end(), [id](const Entry& e) { return e.id == id; });
        return found == table_.end() ? nullptr : &*found;
    }
    void Note(const char* what, std::int32_t id) { log_.push_back(std::string(what) + " " + std::to_string(id)); }

    std::recursive_mutex guard_;
    std::vector<Entry> table_;
    std::vector<std::string> log_;
};

// While alive, the process service is `fake`.
class FakeProcessScope {
public:
    FakeProcessScope() : swap_(service) {}
    FakeProcessService service;

private:
    SeamSwap<Platform::ProcessServiceSeam, Platform::ProcessService> swap_;
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
