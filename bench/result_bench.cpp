// Results created, read and deleted per second, beside a bare std::mutex + std::unordered_map
// doing the same insert, find and erase, measured in the same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "result/results.h"

namespace {

using Korvanel::Daemon::Windows::Bridge::Result::Result;
using Korvanel::Daemon::Windows::Bridge::Result::ResultRegistry;
using Clock = std::chrono::steady_clock;

constexpr int perThread = 200000;

// The library's cycle: create (value stored), read back through an accessor, delete.
void LibraryCycle(ResultRegistry& registry, int count, std::int64_t& sink) {
    for (int i = 0; i < count; ++i) {
        auto result = registry.Create();
        result->SetValue(static_cast<std::int32_t>(i));
        const auto index = result->GetIndex();
        result.reset();
        sink += registry.Get(index)->GetValueAsInteger().value_or(0);
        registry.Remove(index);
    }
}

struct Baseline {
    std::mutex guard;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, std::int32_t> map;
};

void BaselineCycle(Baseline& baseline, int count, std::int64_t& sink) {
    for (int i = 0; i < count; ++i) {
        std::uint64_t index;
        {
            std::lock_guard lock(baseline.guard);
            index = baseline.next++;
            baseline.map.emplace(index, i);
        }
        {
            std::lock_guard lock(baseline.guard);
            sink += baseline.map.find(index)->second;
        }
        std::lock_guard lock(baseline.guard);
        baseline.map.erase(index);
    }
}

template <class Work>
double CyclesPerSecond(int threads, Work work) {
    std::vector<std::thread> workers;
    std::atomic<std::int64_t> total{0};
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::int64_t sink = 0;
            work(sink);
            total += sink;
        });
    }
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (total.load() == 42) std::puts("");  // keeps the work observable
    return static_cast<double>(threads) * perThread / seconds;
}

void Report(int threads) {
    ResultRegistry registry;
    Baseline baseline;
    // Best of three runs of each, interleaved, so that both see the same machine.
    double library = 0, raw = 0;
    for (int round = 0; round < 3; ++round) {
        library = std::max(library, CyclesPerSecond(threads, [&](std::int64_t& sink) { LibraryCycle(registry, perThread, sink); }));
        raw = std::max(raw, CyclesPerSecond(threads, [&](std::int64_t& sink) { BaselineCycle(baseline, perThread, sink); }));
    }
    std::printf("%d thread(s): library %.0f results/s, baseline %.0f cycles/s, baseline/library %.2f\n", threads,
                library, raw, raw / library);
}

}  // namespace

int main() {
    std::printf("create + read + delete cycles (each thread %d)\n", perThread);
    Report(1);
    Report(8);
    return 0;
}
