// The listing of all processes while processes start and end around it.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "process/platform/process_service.h"
#include "process/processes.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
namespace Platform = Bridge::Process::Platform;

// Starts a helper that sleeps `lifeMilliseconds` every `everyMilliseconds` until stopped, and
// holds every handle to the end, so that no id of one of them passes on meanwhile.
class Churn {
public:
    Churn(int everyMilliseconds, int lifeMilliseconds)
        : thread_([this, everyMilliseconds, lifeMilliseconds] {
              const std::wstring arguments = L"sleep " + std::to_wstring(lifeMilliseconds);
              auto next = std::chrono::steady_clock::now();
              while (!stop_) {
                  const auto calledAt = std::chrono::steady_clock::now();
                  std::wstring commandLine = L"\"" + HelperProcess::Path() + L"\" " + arguments;
                  STARTUPINFOW startup{};
                  startup.cb = sizeof startup;
                  PROCESS_INFORMATION process{};
                  if (::CreateProcessW(HelperProcess::Path().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                                       nullptr, nullptr, &startup, &process)) {
                      ::CloseHandle(process.hThread);
                      std::lock_guard lock(guard_);
                      started_.emplace(process.dwProcessId, Helper{process.hProcess, calledAt});
                  }
                  next += std::chrono::milliseconds(everyMilliseconds);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Churn() {
        stop_ = true;
        thread_.join();
        for (const auto& [id, started] : started_) {
            ::WaitForSingleObject(started.process, 10000);
            ::CloseHandle(started.process);
        }
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

    // The helper with `id`, if it is one of these and its start was called before `before`: the
    // id named no other process since then. Its handle stays valid until the churn ends.
    HANDLE Find(std::int32_t id, std::chrono::steady_clock::time_point before) {
        std::lock_guard lock(guard_);
        const auto found = started_.find(static_cast<DWORD>(id));
        return found == started_.end() || found->second.calledAt >= before ? nullptr : found->second.process;
    }
    // When the start of the helper with `id` was called (a helper `Find` gave).
    std::chrono::steady_clock::time_point CalledAt(std::int32_t id) {
        std::lock_guard lock(guard_);
        return started_.at(static_cast<DWORD>(id)).calledAt;
    }
    std::size_t Started() {
        std::lock_guard lock(guard_);
        return started_.size();
    }

private:
    std::atomic<bool> stop_{false};
    struct Helper {
        HANDLE process;
        std::chrono::steady_clock::time_point calledAt;  // when its start was called
    };
    std::mutex guard_;
    std::map<DWORD, Helper> started_;
    std::thread thread_;
};

TEST(Listing, UnderFiftyStartsASecondForThirtySecondsNoRecordIsHalfStartedAndNoReadPathGivesAnEmptyName) {
    // Every helper is started with the arguments "sleep 500" from this test's directory, so its
    // record has its image path, those two arguments and a directory; one read while it was still
    // starting (or as it ended) would lack some of them. Each lives 500 ms, longer than a listing
    // takes. A helper caught starting may not have its id from its start yet when the listing
    // ends, so the records are judged once the churn is over.
    struct Seen {
        std::int32_t id;
        std::chrono::steady_clock::time_point listedBy;
        bool complete;
        std::string what;
    };
    std::vector<Seen> seen;
    int emptyNames = 0, listings = 0;
    std::string nameExample;
    const std::u16string helperPath = HelperPath();
    Churn churn(20, 500);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        const auto records = Bridge::Process::Processes::DescribeAll();
        const auto listedBy = std::chrono::steady_clock::now();
        ++listings;
        for (const auto& record : records) {
            const std::u16string fileName = record.fileName.value_or(u"");
            if (!fileName.empty() && record.name.value_or(u"").empty()) {
                if (emptyNames++ == 0) nameExample = "an empty name beside " + Narrow(fileName);
            }
            if (!fileName.empty() && fileName != helperPath) continue;  // no helper
            const bool complete = !fileName.empty() &&
                                  record.arguments == std::vector<std::u16string>{u"sleep", u"500"} &&
                                  !record.workingDirectory.value_or(u"").empty();
            std::string what;
            if (!complete) {
                what = "fileName \"" + Narrow(fileName) + "\", " +
                       std::to_string(record.arguments.value_or(std::vector<std::u16string>{}).size()) +
                       " arguments, workingDirectory \"" + Narrow(record.workingDirectory.value_or(u"")) + "\"";
            }
            seen.push_back({record.id, listedBy, complete, std::move(what)});
        }
    }
    int helperRecords = 0, halfStarted = 0;
    std::string halfExample;
    for (const Seen& record : seen) {
        if (churn.Find(record.id, record.listedBy) == nullptr) continue;
        ++helperRecords;
        if (!record.complete && halfStarted++ == 0) {
            const auto age =
                std::chrono::duration_cast<std::chrono::milliseconds>(record.listedBy - churn.CalledAt(record.id));
            halfExample = "helper " + std::to_string(record.id) + ", listed by " + std::to_string(age.count()) +
                          " ms after its start was called: " + record.what;
        }
    }
    EXPECT_EQ(emptyNames, 0) << nameExample;
    EXPECT_EQ(halfStarted, 0) << halfExample;
    EXPECT_GT(helperRecords, 1000) << "the listings saw few of the " << churn.Started() << " helpers";
    RecordProperty("listings", listings);
    RecordProperty("helperRecords", helperRecords);
    RecordProperty("helpersStarted", static_cast<int>(churn.Started()));
}

TEST(Listing, AProcessCaughtStartingIsDescribedOnceItHasStarted) {
    // A helper started on another thread is caught in the process table while its start is under
    // way, and described, alone and in a listing, at once.
    auto& service = Platform::ProcessServiceSeam::Platform();
    const std::u16string helperPath = HelperPath();
    const auto complete = [&](const Bridge::Process::ProcessResult& record) {
        return record.fileName == helperPath && record.arguments == std::vector<std::u16string>{u"sleep", u"5000"} &&
               !record.workingDirectory.value_or(u"").empty();
    };
    int caught = 0;
    for (int round = 0; round < 20; ++round) {
        std::unique_ptr<HelperProcess> helper;
        std::atomic<bool> done{false};
        std::thread starter([&] {
            helper = std::make_unique<HelperProcess>(L"sleep 5000");
            done = true;
        });
        std::int32_t starting = 0;
        std::optional<Bridge::Process::ProcessResult> alone;
        std::vector<Bridge::Process::ProcessResult> listing;
        std::string failure;
        while (!done && starting == 0) {
            for (const auto& entry : service.ReadProcessTable()) {
                if (static_cast<DWORD>(entry.parentId) != ::GetCurrentProcessId() ||
                    entry.created != Platform::stillStarting) {
                    continue;
                }
                starting = entry.id;
                try {
                    alone = Bridge::Process::Processes::Get(starting).Describe();
                } catch (const Bridge::Failure& error) {
                    failure = Narrow(error.Message());
                }
                listing = Bridge::Process::Processes::DescribeAll();
                break;
            }
        }
        starter.join();
        if (starting == 0) continue;
        ++caught;
        ASSERT_EQ(static_cast<DWORD>(starting), helper->Id());
        ASSERT_TRUE(alone) << failure;
        EXPECT_TRUE(complete(*alone)) << "described while starting: " << Narrow(alone->workingDirectory.value_or(u""));
        for (const auto& record : listing) {
            if (record.id == starting) {
                EXPECT_TRUE(complete(record)) << "listed while starting";
            }
        }
    }
    if (caught == 0) GTEST_SKIP() << "no start was caught under way";
    RecordProperty("caughtStarting", caught);
}

}  // namespace
