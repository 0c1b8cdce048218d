// Results created, read and deleted per second, beside two baselines measured in the same run:
//   plain:        a mutex and a map of integers, which allocates no record and shares none (the floor);
//   like for like: a mutex and a map of shared records of a result's size, each made, found,
//                 read and erased as the library does with its results.
// The library is measured through its registry, through the call frame and the accessors that
// every export runs, and (Windows) through the DLL's real exports. Then bursts: 200,000 and ten
// million results created, then deleted, on one thread and on 16, each phase timed beside the
// like-for-like baseline doing the same, with the process's private bytes before, at the peak
// and after.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>

#include "korvanel_daemon_windows_bridge.h"
#include "measure.h"
#endif

#include "cxx_runtime/lock.h"
#include "result/call_frame.h"
#include "result/dll_interface.h"
#include "result/registry_lock.h"
#include "result/results.h"

namespace {

using Korvanel::Daemon::Windows::Bridge::Result::DLLInterface;
using Korvanel::Daemon::Windows::Bridge::Result::Result;
using Korvanel::Daemon::Windows::Bridge::Result::ResultRegistry;
using Korvanel::Daemon::Windows::Bridge::Result::RunFrame;
using Clock = std::chrono::steady_clock;

// ---- The cycles ---------------------------------------------------------------------------

// Create (a value stored), read back through an accessor, delete.
void RegistryCycle(ResultRegistry& registry, int count, std::int64_t& sink) {
    for (int i = 0; i < count; ++i) {
        auto result = registry.Create();
        result->SetValue(static_cast<std::int32_t>(i));
        const auto index = result->GetIndex();
        result.reset();
        sink += registry.Get(index)->GetValueAsInteger().value_or(0);
        registry.Remove(index);
    }
}

// What an export and a host's reading do: the frame, two accessors, the deletion.
void FrameCycle(int count, std::int64_t& sink) {
    for (int i = 0; i < count; ++i) {
        const auto index = RunFrame([i] { return static_cast<std::int32_t>(i); });
        sink += DLLInterface::ResultIsError(index) ? 0 : DLLInterface::GetResultValueAsInteger(index);
        DLLInterface::DeleteResult(index);
    }
}

struct PlainBaseline {
    std::mutex guard;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, std::int32_t> map;

    void Cycle(int count, std::int64_t& sink) {
        for (int i = 0; i < count; ++i) {
            std::uint64_t index;
            {
                std::lock_guard lock(guard);
                index = next++;
                map.emplace(index, i);
            }
            {
                std::lock_guard lock(guard);
                sink += map.find(index)->second;
            }
            std::lock_guard lock(guard);
            map.erase(index);
        }
    }
};

struct SharedBaseline {
    // A record of a result's size, its value first.
    struct Record {
        std::int32_t value = 0;
        unsigned char rest[sizeof(Result) - sizeof(std::int32_t)] = {};
    };
    std::mutex guard;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<Record>> map;

    std::uint64_t Create(std::int32_t value) {
        auto record = std::make_shared<Record>();
        record->value = value;
        std::lock_guard lock(guard);
        const std::uint64_t index = next++;
        map.emplace(index, std::move(record));
        return index;
    }
    std::int32_t Read(std::uint64_t index) {
        std::shared_ptr<Record> found;
        {
            std::lock_guard lock(guard);
            auto at = map.find(index);
            if (at != map.end()) found = at->second;
        }
        return found ? found->value : 0;
    }
    void Erase(std::uint64_t index) {
        std::shared_ptr<Record> erased;  // released after the lock, as the registry does
        std::lock_guard lock(guard);
        auto at = map.find(index);
        if (at == map.end()) return;
        erased = std::move(at->second);
        map.erase(at);
    }
    void Cycle(int count, std::int64_t& sink) {
        for (int i = 0; i < count; ++i) {
            const auto index = Create(i);
            sink += Read(index);
            Erase(index);
        }
    }
};

#ifdef _WIN32
// The DLL's exports, loaded as a host loads them.
struct Exports {
    decltype(&::setOperatingSystemUserHomeDirectory) work = nullptr;  // stores no value; no system call
    decltype(&::resultIsError) isError = nullptr;
    decltype(&::getResultValueAsInteger) asInteger = nullptr;
    decltype(&::deleteResult) remove = nullptr;
    bool Load() {
        const HMODULE module = ::LoadLibraryW(L"Korvanel-Daemon-Windows-Bridge.dll");
        if (module == nullptr) return false;
        const auto find = [&](auto& pointer, const char* name) {
            pointer = Find<std::remove_reference_t<decltype(pointer)>>(module, name);
            return pointer != nullptr;
        };
        return find(work, "setOperatingSystemUserHomeDirectory") && find(isError, "resultIsError") &&
               find(asInteger, "getResultValueAsInteger") && find(remove, "deleteResult");
    }
};
Exports dll;

void ExportCycle(int count, std::int64_t& sink) {
    for (int i = 0; i < count; ++i) {
        const auto index = dll.work(nullptr, nullptr);
        sink += dll.isError(index) + dll.asInteger(index);
        dll.remove(index);
    }
}
#endif

// ---- Measuring ----------------------------------------------------------------------------

template <class Work>
double CyclesPerSecond(int threads, int perThread, Work work) {
    std::vector<std::thread> workers;
    std::atomic<std::int64_t> total{0};
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::int64_t sink = 0;
            work(perThread, sink);
            total += sink;
        });
    }
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (total.load() == 42) std::puts("");  // keeps the work observable
    return static_cast<double>(threads) * perThread / seconds;
}

struct Path {
    const char* name;
    void (*cycle)(int, std::int64_t&);
};

void Report(int threads, int perThread) {
    ResultRegistry registry;
    PlainBaseline plain;
    SharedBaseline shared;
    std::vector<Path> paths = {{"frame + accessors", &FrameCycle}};
#ifdef _WIN32
    paths.push_back({"real exports (DLL)", &ExportCycle});
#endif
    // Best of five runs of each, interleaved, so that all see the same machine.
    double plainRate = 0, sharedRate = 0, registryRate = 0;
    std::vector<double> pathRates(paths.size(), 0.0);
    for (int round = 0; round < 5; ++round) {
        plainRate = std::max(
            plainRate, CyclesPerSecond(threads, perThread, [&](int n, std::int64_t& sink) { plain.Cycle(n, sink); }));
        sharedRate = std::max(
            sharedRate, CyclesPerSecond(threads, perThread, [&](int n, std::int64_t& sink) { shared.Cycle(n, sink); }));
        registryRate = std::max(registryRate, CyclesPerSecond(threads, perThread, [&](int n, std::int64_t& sink) {
                                    RegistryCycle(registry, n, sink);
                                }));
        for (std::size_t p = 0; p < paths.size(); ++p) {
            pathRates[p] = std::max(pathRates[p], CyclesPerSecond(threads, perThread, paths[p].cycle));
        }
    }
    std::printf("%2d thread(s): baselines: plain %.0f/s, like for like %.0f/s\n", threads, plainRate, sharedRate);
    const auto line = [&](const char* name, double rate) {
        std::printf("    %-20s %10.0f/s   like-for-like/library %.2f   plain/library %.2f\n", name, rate,
                    sharedRate / rate, plainRate / rate);
    };
    line("registry", registryRate);
    for (std::size_t p = 0; p < paths.size(); ++p) line(paths[p].name, pathRates[p]);
    // The goal holds for the outermost path measured: the real exports where there are any.
    const double ratio = sharedRate / pathRates.back();
    std::printf("    %s at most 1.2x the like-for-like time: %.2f, %s\n", paths.back().name, ratio,
                ratio <= 1.2 ? "met" : "NOT MET");
}

#ifdef _WIN32
// What a create, read and delete ask of the registry's shard locks: four short holds, each in
// one of sixteen shards. The registry's shard lock (a word, and a wait on its address) beside
// the library's plain lock (the system's slim lock).
template <class ShardLock>
double HoldsPerSecond(int threads, int perThread) {
    struct alignas(64) Shard {
        ShardLock lock;
        std::int64_t count = 0;
    };
    std::array<Shard, 16> shards{};
    std::atomic<int> next{0};
    return 4 * CyclesPerSecond(threads, perThread, [&](int n, std::int64_t& sink) {
               const int first = next++;
               for (int i = 0; i < n; ++i) {
                   for (int h = 0; h < 4; ++h) {
                       Shard& shard = shards[static_cast<std::size_t>(first + i + h) % shards.size()];
                       Korvanel::Daemon::Windows::Bridge::CxxRuntime::Locked held(shard.lock);
                       sink += ++shard.count;
                   }
               }
           });
}

void ReportLocks(int threads, int perThread) {
    double plain = 0, shard = 0;
    for (int round = 0; round < 5; ++round) {
        plain =
            std::max(plain, HoldsPerSecond<Korvanel::Daemon::Windows::Bridge::CxxRuntime::Lock>(threads, perThread));
        shard = std::max(shard,
                         HoldsPerSecond<Korvanel::Daemon::Windows::Bridge::Result::RegistryLock>(threads, perThread));
    }
    std::printf("%2d thread(s): holds: plain lock %.0f/s, shard lock %.0f/s, plain/shard time %.2f\n", threads, plain,
                shard, shard / plain);
}
#endif

// The process's private bytes: its commit charge on Windows (which Wine reports there, not in
// PrivateUsage), resident anonymous memory elsewhere.
double PrivateMegabytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<double>(counters.PagefileUsage) / (1 << 20);
#else
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    double kilobytes = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "RssAnon:", 8) == 0) kilobytes = std::atof(line + 8);
    }
    std::fclose(status);
    return kilobytes / 1024;
#endif
}

// A burst: `threads` threads each create their share of `count` results, and once all have
// done so each deletes its own, in the order made. The two phases are timed apart; the private
// bytes are read before, between them (the peak) and after.
struct Burst {
    double createSeconds, deleteSeconds;
    double before, peak, after;
};

template <class Create, class Remove>
Burst RunBurst(int threads, std::size_t count, Create create, Remove remove) {
    std::vector<std::vector<std::uint64_t>> handles(threads, std::vector<std::uint64_t>(count / threads));
    std::atomic<int> phase{0}, done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (phase.load() != 1) std::this_thread::yield();
            for (auto& handle : handles[t]) handle = create();
            ++done;
            while (phase.load() != 2) std::this_thread::yield();
            for (auto handle : handles[t]) remove(handle);
        });
    }
    const auto waitForAll = [&] {
        while (done.load() != threads) std::this_thread::yield();
    };
    Burst burst{};
    burst.before = PrivateMegabytes();
    const auto start = Clock::now();
    phase = 1;
    waitForAll();
    const auto created = Clock::now();
    burst.peak = PrivateMegabytes();
    const auto deleting = Clock::now();
    phase = 2;
    for (auto& worker : workers) worker.join();
    const auto deleted = Clock::now();
    burst.after = PrivateMegabytes();
    burst.createSeconds = std::chrono::duration<double>(created - start).count();
    burst.deleteSeconds = std::chrono::duration<double>(deleted - deleting).count();
    return burst;
}

struct BurstPath {
    const char* name;
    std::function<std::uint64_t()> create;
    std::function<void(std::uint64_t)> remove;
};

// The best times of a few bursts of each path and of the like-for-like baseline, interleaved so
// that all see the same machine and the same heap, and the memory of each one's first.
void ReportBurst(int threads, std::size_t count, int rounds) {
    std::atomic<std::int32_t> value{0};
    const auto next = [&value] { return value.fetch_add(1, std::memory_order_relaxed); };
    ResultRegistry registry;
    SharedBaseline shared;
    std::vector<BurstPath> paths = {
        {"like for like", [&] { return shared.Create(next()); }, [&](std::uint64_t h) { shared.Erase(h); }},
        {"registry",
         [&] {
             auto result = registry.Create();
             result->SetValue(next());
             return result->GetIndex();
         },
         [&](std::uint64_t h) { registry.Remove(h); }},
        {"frame", [&] { return RunFrame(next); }, [](std::uint64_t h) { DLLInterface::DeleteResult(h); }},
#ifdef _WIN32
        {"real exports (DLL)", [] { return dll.work(nullptr, nullptr); }, [](std::uint64_t h) { dll.remove(h); }},
#endif
    };
    std::vector<Burst> best(paths.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t p = 0; p < paths.size(); ++p) {
            const Burst burst = RunBurst(threads, count, paths[p].create, paths[p].remove);
            if (round == 0) best[p] = burst;
            best[p].createSeconds = std::min(best[p].createSeconds, burst.createSeconds);
            best[p].deleteSeconds = std::min(best[p].deleteSeconds, burst.deleteSeconds);
        }
    }
    std::printf("%zu results on %d thread(s), created then deleted, best of %d:\n", count, threads, rounds);
    for (std::size_t p = 0; p < paths.size(); ++p) {
        const Burst& burst = best[p];
        std::printf(
            "    %-20s create %7.1f ns  delete %7.1f ns   private MB %7.1f / %7.1f / %7.1f   %4.0f B a "
            "result, %5.1f MB kept\n",
            paths[p].name, burst.createSeconds * 1e9 / count, burst.deleteSeconds * 1e9 / count, burst.before,
            burst.peak, burst.after, (burst.peak - burst.before) * (1 << 20) / count, burst.after - burst.before);
    }
    // The goal holds for the outermost path measured: the real exports where there are any.
    const double createRatio = best.back().createSeconds / best.front().createSeconds;
    const double deleteRatio = best.back().deleteSeconds / best.front().deleteSeconds;
    std::printf("    %s/like-for-like time: create %.2f, delete %.2f (goal: each at most 1.2): %s\n", paths.back().name,
                createRatio, deleteRatio, createRatio <= 1.2 && deleteRatio <= 1.2 ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    if (!dll.Load()) {
        std::printf("the DLL could not be loaded\n");
        return 1;
    }
#endif
    // `result_bench bursts` or `result_bench cycles` runs one part alone.
    const bool bursts = argc < 2 || std::strcmp(argv[1], "bursts") == 0;
    const bool cycles = argc < 2 || std::strcmp(argv[1], "cycles") == 0;
    if (bursts) {
        for (int threads : {1, 16}) {
            ReportBurst(threads, 200000, 15);
            ReportBurst(threads, 10000000, 2);
        }
    }
    if (cycles) {
        std::printf("create + read + delete cycles, best of five:\n");
        Report(1, 300000);
        Report(16, 40000);
#ifdef _WIN32  // natively the registry's lock is the plain one
        std::printf("shard locks, best of five:\n");
        ReportLocks(1, 1000000);
        ReportLocks(4, 250000);
        ReportLocks(16, 100000);
#endif
    }
    return 0;
}
