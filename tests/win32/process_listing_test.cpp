// The listing of all processes while processes start and end around it.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "process/processes.h"
#include "text.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;

// Starts a helper that sleeps `lifeMilliseconds` every `everyMilliseconds` until stopped, and
// holds every handle to the end, so that no id of one of them passes on meanwhile.
class Churn {
public:
    Churn(int everyMilliseconds, int lifeMilliseconds)
        : thread_([this, everyMilliseconds, lifeMilliseconds] {
              const std::wstring arguments = L"sleep " + std::to_wstring(lifeMilliseconds);
              auto next = std::chrono::steady_clock::now();
              while (!stop_) {
                  std::wstring commandLine = L"\"" + HelperProcess::Path() + L"\" " + arguments;
                  STARTUPINFOW startup{};
                  startup.cb = sizeof startup;
                  PROCESS_INFORMATION process{};
                  if (::CreateProcessW(HelperProcess::Path().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                                       nullptr, nullptr, &startup, &process)) {
                      ::CloseHandle(process.hThread);
                      std::lock_guard lock(guard_);
                      started_.emplace(process.dwProcessId, process.hProcess);
                  }
                  next += std::chrono::milliseconds(everyMilliseconds);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Churn() {
        stop_ = true;
        thread_.join();
        for (const auto& [id, process] : started_) {
            ::WaitForSingleObject(process, 10000);
            ::CloseHandle(process);
        }
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

    // The helper with `id`, if it is one of these; its handle stays valid until the churn ends.
    HANDLE Find(std::int32_t id) {
        std::lock_guard lock(guard_);
        const auto found = started_.find(static_cast<DWORD>(id));
        return found == started_.end() ? nullptr : found->second;
    }
    std::size_t Started() {
        std::lock_guard lock(guard_);
        return started_.size();
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex guard_;
    std::map<DWORD, HANDLE> started_;
    std::thread thread_;
};

TEST(Listing, UnderFiftyStartsASecondNoRecordOfAnEndedProcessHasEmptyFieldsAndNoReadPathAnEmptyName) {
    // Each helper lives 500 ms: one whose record has empty fields because it was still being
    // created runs for longer than a listing takes, so one that has ended by the listing's end
    // was read as it ended.
    Churn churn(20, 500);
    int emptyNames = 0, emptyFieldsOfEnded = 0, helperRecords = 0;
    std::string nameExample, fieldsExample;
    for (int listing = 0; listing < 500; ++listing) {
        const auto records = Bridge::Process::Processes::DescribeAll();
        for (const auto& record : records) {
            const std::u16string fileName = record.fileName.value_or(u"");
            if (!fileName.empty() && record.name.value_or(u"").empty()) {
                if (emptyNames++ == 0) nameExample = "an empty name beside " + Narrow(fileName);
            }
            const HANDLE helper = churn.Find(record.id);
            if (helper == nullptr) continue;
            ++helperRecords;
            const bool emptyFields =
                record.arguments.value_or(std::vector<std::u16string>{u""}) == std::vector<std::u16string>{u""} ||
                record.workingDirectory.value_or(u"").empty();
            if (emptyFields && ::WaitForSingleObject(helper, 0) == WAIT_OBJECT_0) {
                if (emptyFieldsOfEnded++ == 0)
                    fieldsExample = "empty fields of the ended helper " + std::to_string(record.id);
            }
        }
    }
    EXPECT_EQ(emptyNames, 0) << nameExample;
    EXPECT_EQ(emptyFieldsOfEnded, 0) << fieldsExample;
    EXPECT_GT(helperRecords, 500) << "the listings saw few of the " << churn.Started() << " helpers";
}

}  // namespace
