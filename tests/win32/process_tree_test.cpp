// The kill walks against real process trees of the helper: Wine steered into handing an id of
// the tree to an unrelated helper at the moment the walk is most exposed, and a member starting
// a child while the walk runs.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_process_service.h"
#include "helper_process.h"
#include "child_process/dll_interface.h"
#include "process/dll_interface.h"
#include "process/platform/process_service.h"
#include "outcome.h"
#include "text.h"
#include "test_doubles.h"
#include "win32/wine.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
namespace Platform = Bridge::Process::Platform;
using Bridge::Testing::Take;

// The real process service, with hooks that run after each reading of the process table (before
// the walk acts on it) and after each opening. Every call reaches the real one.
class HookedProcessService final : public Bridge::Testing::ForwardingProcessService {
public:
    std::function<void(int reading, const std::vector<Platform::TableEntry>& table)> afterReading;
    std::function<void(std::int32_t id)> afterOpen;
    int readings = 0;

    std::vector<Platform::TableEntry> ReadProcessTable() override {
        auto table = real_.ReadProcessTable();
        ++readings;
        if (afterReading) afterReading(readings, table);
        return table;
    }
    std::unique_ptr<Platform::NativeProcess> Open(std::int32_t id, Platform::Access access) override {
        auto process = real_.Open(id, access);
        if (afterOpen) afterOpen(id);
        return process;
    }
};

DWORD ShortLivedThreadId() {
    DWORD id = 0;
    HANDLE thread = ::CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, &id);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return id;
}

// Starts a helper that receives `id`, an id that has just been freed; none when Wine cannot be
// steered so in time. Wine hands out process and thread ids from one queue of free ids, oldest
// first: short-lived threads, each taking the head and freeing it to the tail, move the queue
// along. Once a thread has had `id`, the thread id before it tells when `id` is next again.
std::unique_ptr<HelperProcess> StartHelperWithId(DWORD id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    DWORD previous = 0, predecessor = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const DWORD thread = ShortLivedThreadId();
        if (thread == id) {
            predecessor = previous;
        } else if (predecessor != 0 && thread == predecessor) {
            std::unique_ptr<HelperProcess> helper;
            try {
                helper = std::make_unique<HelperProcess>(L"sleep 60000");
            } catch (const std::exception&) {
                return nullptr;  // Wine refused the start (it does now and then under load)
            }
            if (helper->Id() == id) return helper;
            predecessor = 0;  // something else took an id meanwhile; learn the order again
        }
        previous = thread;
    }
    return nullptr;
}

bool Running(DWORD id) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process == nullptr) return false;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

struct TreeCase {
    const char* what;
    bool supervised;      // the root is a child the library started: killChildProcess
    const wchar_t* tree;  // the root helper's arguments
    bool grandchild;      // the id handed on is a grandchild's (else the root's last child's)
};

void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.what; }

class KillWalkUnderIdReuse : public ::testing::TestWithParam<TreeCase> {};

TEST_P(KillWalkUnderIdReuse, TheUnrelatedHelperSurvivesAndTheRestOfTheTreeIsGone) {
    const TreeCase& c = GetParam();
    // The root, and the whole tree as it runs once every helper has started its children.
    std::unique_ptr<HelperProcess> rawRoot;
    DWORD root = 0;
    if (c.supervised) {
        std::wstring arguments(c.tree);
        const auto started = Take(
            Bridge::Process::ChildProcess::DLLInterface::SpawnChildProcess(HelperPath(), U16(arguments), std::nullopt));
        ASSERT_FALSE(started.error) << started.message;
        root = static_cast<DWORD>(started.integer);
    } else {
        rawRoot = std::make_unique<HelperProcess>(c.tree);
        root = rawRoot->Id();
    }
    const auto children = ChildrenOf(root, 2);
    ASSERT_EQ(children.size(), 2u);
    std::vector<DWORD> tree = {root, children[0], children[1]};
    DWORD exposedParent = root;
    if (c.grandchild) {
        for (DWORD child : children) {
            const auto grandchildren = ChildrenOf(child, 1);
            ASSERT_EQ(grandchildren.size(), 1u);
            tree.push_back(grandchildren[0]);
        }
        exposedParent = children[0];
    }

    // When the walk has read the table and before it opens what it read, the exposed parent's
    // last child ends and its id goes to an unrelated helper of this test. The test lets go of
    // that child first: Wine frees no id that a handle still holds. Only a member of the tree is
    // handed on: Wine's own processes may record an earlier owner of the parent's id.
    std::vector<std::unique_ptr<HeldProcess>> held;
    for (DWORD member : tree) held.push_back(std::make_unique<HeldProcess>(member));
    HookedProcessService hooked;
    Bridge::Testing::SeamSwap<Platform::ProcessService> swap(hooked);
    std::unique_ptr<HelperProcess> stranger;
    DWORD handedOn = 0;
    hooked.afterReading = [&](int reading, const std::vector<Platform::TableEntry>& table) {
        if (reading != 1) return;
        for (const auto& entry : table) {
            const auto id = static_cast<DWORD>(entry.id);
            if (static_cast<DWORD>(entry.parentId) == exposedParent &&
                std::find(tree.begin(), tree.end(), id) != tree.end()) {
                handedOn = id;
            }
        }
        if (handedOn == 0) return;
        for (auto& member : held) {
            if (member->Id() == handedOn) member.reset();
        }
        KillById(handedOn);
        stranger = StartHelperWithId(handedOn);
    };
    const auto outcome = Take(
        c.supervised ? Bridge::Process::ChildProcess::DLLInterface::KillChildProcess(static_cast<std::int32_t>(root))
                     : Bridge::Process::DLLInterface::KillProcess(static_cast<std::int32_t>(root)));
    hooked.afterReading = nullptr;
    EXPECT_FALSE(outcome.error) << outcome.message;
    for (const auto& member : held) {
        if (member) {
            EXPECT_TRUE(member->WaitForExit(5000)) << "tree member " << member->Id() << " still runs";
        }
    }
    if (c.supervised)
        Take(Bridge::Process::ChildProcess::DLLInterface::DeleteChildProcess(static_cast<std::int32_t>(root)));
    ASSERT_NE(handedOn, 0u) << "the walk's reading held none of the exposed parent's children";
    if (!stranger) GTEST_SKIP() << "Wine could not be steered into handing id " << handedOn << " on";
    EXPECT_TRUE(Running(stranger->Id())) << "the walk killed the unrelated helper that received id " << handedOn;
}

INSTANTIATE_TEST_SUITE_P(Walks, KillWalkUnderIdReuse,
                         ::testing::Values(TreeCase{"killProcess, a child", false, L"spawn 2 60000", false},
                                           TreeCase{"killProcess, a grandchild", false, L"branches 60000 2 1", true},
                                           TreeCase{"killChildProcess, a child", true, L"spawn 2 60000", false},
                                           TreeCase{"killChildProcess, a grandchild", true, L"branches 60000 2 1",
                                                    true}),
                         [](const ::testing::TestParamInfo<TreeCase>& info) {
                             std::string name = info.param.what;
                             name.erase(
                                 std::remove_if(name.begin(), name.end(),
                                                [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }),
                                 name.end());
                             return name;
                         });

// Whether Wine frees the id of an ended process within `milliseconds`: until then the id still
// names the ended process and opens; once freed it opens nothing and may go to a new process.
// Wine frees it once no handle holds the process any more (and up to a second later).
bool FreedWithin(DWORD id, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    do {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
        ::CloseHandle(process);
        ::Sleep(20);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST(KillWalk, AMemberKeepsItsIdUntilTheWalkEnds) {
    // The walk holds every member from its opening, so a member that ends before its turn keeps
    // its id until the walk is over: no new process can receive it and be killed in its place.
    HelperProcess root(L"branches 60000 2 1");
    const auto children = ChildrenOf(root.Id(), 2);
    ASSERT_EQ(children.size(), 2u);
    for (DWORD child : children) ASSERT_EQ(ChildrenOf(child, 1).size(), 1u);

    HookedProcessService hooked;
    Bridge::Testing::SeamSwap<Platform::ProcessService> swap(hooked);
    bool freed = false;
    DWORD ended = 0;
    hooked.afterOpen = [&](std::int32_t id) {
        // Opened, and not yet terminated: it ends now.
        if (static_cast<DWORD>(id) != children[1] || ended != 0) return;
        ended = children[1];
        KillById(ended);
        freed = FreedWithin(ended, 3000);
    };
    const auto outcome = Take(Bridge::Process::DLLInterface::KillProcess(static_cast<std::int32_t>(root.Id())));
    hooked.afterOpen = nullptr;
    EXPECT_FALSE(outcome.error) << outcome.message;
    EXPECT_TRUE(root.WaitForExit(5000));
    ASSERT_NE(ended, 0u);
    EXPECT_FALSE(freed) << "the id of member " << ended << " was free for a new process before the walk ended";
    EXPECT_TRUE(FreedWithin(ended, 5000)) << "the walk kept its handle after the walk";
}

// A named event, unset, that a "signal" helper waits for before it starts its child.
class Signal {
public:
    Signal() {
        static int made = 0;
        name_ = L"kdwb-walk-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++made);
        event_ = ::CreateEventW(nullptr, TRUE, FALSE, name_.c_str());
    }
    ~Signal() { ::CloseHandle(event_); }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    const std::wstring& Name() const { return name_; }
    void Give() const { ::SetEvent(event_); }

private:
    std::wstring name_;
    HANDLE event_ = nullptr;
};

class KillWalkWithALateChild : public ::testing::TestWithParam<bool> {};

TEST_P(KillWalkWithALateChild, TheChildThatAMemberStartsDuringTheWalkEndsWithTheTree) {
    // root -> parent -> member, which starts its child on the signal that the test gives once the
    // walk has read the table, and before the walk acts on the reading: the child is in no
    // reading but a later one. (The member is no child of the root: under Wine, a process whose
    // parent has been killed may hang in its next CreateProcess, and killChildProcess has killed
    // the root before its walk begins.)
    const bool supervised = GetParam();
    const Signal signal;
    const std::wstring arguments = L"signal 2 " + signal.Name() + L" 60000";
    std::unique_ptr<HelperProcess> rawRoot;
    DWORD root = 0;
    if (supervised) {
        const auto started = Take(Bridge::Process::ChildProcess::DLLInterface::SpawnChildProcess(
            HelperPath(), std::u16string(arguments.begin(), arguments.end()), std::nullopt));
        ASSERT_FALSE(started.error) << started.message;
        root = static_cast<DWORD>(started.integer);
    } else {
        rawRoot = std::make_unique<HelperProcess>(arguments);
        root = rawRoot->Id();
    }
    const auto parents = ChildrenOf(root, 1);
    ASSERT_EQ(parents.size(), 1u);
    const auto members = ChildrenOf(parents[0], 1);
    ASSERT_EQ(members.size(), 1u);
    const auto held = Hold({root, parents[0], members[0]});

    HookedProcessService hooked;
    Bridge::Testing::SeamSwap<Platform::ProcessService> swap(hooked);
    std::vector<HeldProcess> late;
    int foundIn = 0;  // the first reading that lists the late child
    hooked.afterReading = [&](int reading, const std::vector<Platform::TableEntry>& table) {
        if (reading == 1) {
            signal.Give();
            const auto started = ChildrenOf(members[0], 1);
            if (!started.empty()) late.emplace_back(started[0]);
            return;
        }
        if (foundIn != 0 || late.empty()) return;
        if (std::any_of(table.begin(), table.end(),
                        [&](const auto& e) { return static_cast<DWORD>(e.id) == late[0].Id(); })) {
            foundIn = reading;
        }
    };
    const auto outcome =
        Take(supervised ? Bridge::Process::ChildProcess::DLLInterface::KillChildProcess(static_cast<std::int32_t>(root))
                        : Bridge::Process::DLLInterface::KillProcess(static_cast<std::int32_t>(root)));
    hooked.afterReading = nullptr;
    const int readings = hooked.readings;
    EXPECT_FALSE(outcome.error) << outcome.message;
    for (const auto& member : held)
        EXPECT_TRUE(member.WaitForExit(5000)) << "tree member " << member.Id() << " still runs";
    if (supervised)
        Take(Bridge::Process::ChildProcess::DLLInterface::DeleteChildProcess(static_cast<std::int32_t>(root)));
    ASSERT_EQ(late.size(), 1u) << "the member started no child on the signal";
    EXPECT_TRUE(late[0].WaitForExit(5000)) << "the child " << late[0].Id() << " started during the walk still runs";
    // How many readings it takes depends on when the child finishes starting; the walk ends only
    // after a reading past the one that found it.
    EXPECT_GT(foundIn, 1) << "no reading after the first listed the late child";
    EXPECT_GT(readings, foundIn) << "the walk ended at the reading that found the late child";
}

INSTANTIATE_TEST_SUITE_P(Walks, KillWalkWithALateChild, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "killChildProcess" : "killProcess");
                         });

TEST(ProcessTable, RecordsEachProcessWithItsParentAndTheCreationTimeItsHandleGives) {
    HelperProcess helper(L"sleep 30000");
    FILETIME creation{}, exit{}, kernel{}, user{};
    ASSERT_TRUE(::GetProcessTimes(helper.Handle(), &creation, &exit, &kernel, &user));
    const auto created = (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    const auto table = Platform::ProcessServiceSeam::Platform().ReadProcessTable();
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [&](const auto& e) { return static_cast<DWORD>(e.id) == helper.Id(); });
    ASSERT_NE(entry, table.end());
    EXPECT_EQ(static_cast<DWORD>(entry->parentId), ::GetCurrentProcessId());
    EXPECT_EQ(entry->created, created);
    EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                            [](const auto& e) { return static_cast<DWORD>(e.id) == ::GetCurrentProcessId(); }));
}

TEST(ProcessTable, AProcessStillStartingHasTheLatestTimeUntilItGetsItsOwn) {
    // Wine lists a new process, and answers for its handle, before its start has given it a
    // creation time. Every time read for it while it starts is either that final one or the time
    // that marks it as still starting, through the table and through a handle alike.
    auto& service = Platform::ProcessServiceSeam::Platform();
    std::vector<Platform::TableEntry> seen;
    std::unique_ptr<HelperProcess> helper;
    std::atomic<bool> done{false};
    std::thread starter([&] {
        helper = std::make_unique<HelperProcess>(L"sleep 30000");
        done = true;
    });
    bool started = false;
    do {
        started = done;  // taken before the reading, so that one reading follows the start
        for (const auto& entry : service.ReadProcessTable()) {
            if (static_cast<DWORD>(entry.parentId) != ::GetCurrentProcessId()) continue;
            seen.push_back(entry);
            try {
                if (const auto created = service.Open(entry.id, Platform::Access::Query)->GetCreationTime()) {
                    seen.push_back({entry.id, entry.parentId, *created});
                }
            } catch (const std::exception&) {}
        }
    } while (!started);
    starter.join();
    FILETIME creation{}, exit{}, kernel{}, user{};
    ASSERT_TRUE(::GetProcessTimes(helper->Handle(), &creation, &exit, &kernel, &user));
    const auto created = (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    std::size_t starting = 0, final = 0;
    for (const auto& entry : seen) {
        if (static_cast<DWORD>(entry.id) != helper->Id()) continue;
        if (entry.created == Platform::stillStarting) {
            ++starting;
        } else {
            EXPECT_EQ(entry.created, created);
            ++final;
        }
    }
    EXPECT_GT(final, 0u);
    RecordProperty("readingsWhileStarting", static_cast<int>(starting));
}

}  // namespace
