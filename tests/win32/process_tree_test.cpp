// The kill walks against real process trees of the helper, with Wine steered into handing an
// id of the tree to an unrelated helper at the moment the walk is most exposed.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

// The real process service, with a hook that runs after each children query and before the
// walk opens what it listed. Every call reaches the real one.
class HookedProcessService final : public Platform::ProcessService {
public:
    std::function<void(std::int32_t parent, const std::vector<std::int32_t>& children)> afterChildrenQuery;

    std::vector<Platform::SnapshotEntry> Snapshot() override { return real_.Snapshot(); }
    std::unique_ptr<Platform::NativeProcess> Open(std::int32_t id, Platform::Access access) override {
        return real_.Open(id, access);
    }
    std::vector<std::int32_t> QueryChildIds(std::int32_t parentId) override {
        auto ids = real_.QueryChildIds(parentId);
        if (afterChildrenQuery) afterChildrenQuery(parentId, ids);
        return ids;
    }
    std::int32_t LogicalProcessorCount() override { return real_.LogicalProcessorCount(); }
    std::optional<double> SystemInformationPrivateWorkingSet(std::int32_t id) override {
        return real_.SystemInformationPrivateWorkingSet(id);
    }
    double PerformanceCounterPrivateWorkingSet(std::int32_t id) override {
        return real_.PerformanceCounterPrivateWorkingSet(id);
    }

private:
    Platform::ProcessService& real_ = Platform::ProcessServiceSeam::Platform();
};

DWORD ShortLivedThreadId() {
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, &id);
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
        const auto started = Take(Bridge::Process::ChildProcess::DLLInterface::SpawnChildProcess(
            HelperPath(), U16(arguments), std::nullopt));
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

    // When the walk has listed the exposed parent's children and before it opens them, the last
    // of them ends and its id goes to an unrelated helper of this test.
    const auto held = Hold(tree);
    HookedProcessService hooked;
    Bridge::Testing::SeamSwap<Platform::ProcessService> swap(hooked);
    std::unique_ptr<HelperProcess> stranger;
    DWORD handedOn = 0;
    hooked.afterChildrenQuery = [&](std::int32_t parent, const std::vector<std::int32_t>& ids) {
        if (static_cast<DWORD>(parent) != exposedParent || handedOn != 0 || ids.empty()) return;
        handedOn = static_cast<DWORD>(ids.back());
        KillById(handedOn);
        stranger = StartHelperWithId(handedOn);
    };
    const auto outcome = Take(c.supervised ? Bridge::Process::ChildProcess::DLLInterface::KillChildProcess(static_cast<std::int32_t>(root))
                                           : Bridge::Process::DLLInterface::KillProcess(static_cast<std::int32_t>(root)));
    hooked.afterChildrenQuery = nullptr;
    EXPECT_FALSE(outcome.error) << outcome.message;
    for (const auto& member : held) {
        EXPECT_TRUE(member.WaitForExit(5000)) << "tree member " << member.Id() << " still runs";
    }
    if (c.supervised) Take(Bridge::Process::ChildProcess::DLLInterface::DeleteChildProcess(static_cast<std::int32_t>(root)));
    ASSERT_NE(handedOn, 0u) << "the walk never listed the exposed parent's children";
    if (!stranger) GTEST_SKIP() << "Wine could not be steered into handing id " << handedOn << " on";
    EXPECT_TRUE(Running(stranger->Id())) << "the walk killed the unrelated helper that received id " << handedOn;
}

INSTANTIATE_TEST_SUITE_P(
    Walks, KillWalkUnderIdReuse,
    ::testing::Values(TreeCase{"killProcess, a child", false, L"spawn 2 60000", false},
                      TreeCase{"killProcess, a grandchild", false, L"branches 60000 2 1", true},
                      TreeCase{"killChildProcess, a child", true, L"spawn 2 60000", false},
                      TreeCase{"killChildProcess, a grandchild", true, L"branches 60000 2 1", true}),
    [](const ::testing::TestParamInfo<TreeCase>& info) {
        std::string name = info.param.what;
        name.erase(std::remove_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }),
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

TEST(KillWalk, AListedChildKeepsItsIdUntilItsTurn) {
    // The walk holds each child from its listing, so a child that ends before its turn keeps its
    // id until then: no new process can receive it and be killed in its place.
    HelperProcess root(L"branches 60000 2 1");
    const auto children = ChildrenOf(root.Id(), 2);
    ASSERT_EQ(children.size(), 2u);
    for (DWORD child : children) ASSERT_EQ(ChildrenOf(child, 1).size(), 1u);

    HookedProcessService hooked;
    Bridge::Testing::SeamSwap<Platform::ProcessService> swap(hooked);
    bool freed = false;
    DWORD ended = 0;
    hooked.afterChildrenQuery = [&](std::int32_t parent, const std::vector<std::int32_t>&) {
        // The first child's turn: the second, listed with it, ends now.
        if (static_cast<DWORD>(parent) != children[0] || ended != 0) return;
        ended = children[1];
        KillById(ended);
        freed = FreedWithin(ended, 3000);
    };
    const auto outcome = Take(Bridge::Process::DLLInterface::KillProcess(static_cast<std::int32_t>(root.Id())));
    hooked.afterChildrenQuery = nullptr;
    EXPECT_FALSE(outcome.error) << outcome.message;
    EXPECT_TRUE(root.WaitForExit(5000));
    ASSERT_NE(ended, 0u);
    EXPECT_FALSE(freed) << "the id of listed child " << ended << " was free for a new process before its turn";
    EXPECT_TRUE(FreedWithin(ended, 5000)) << "the walk kept its handle after the walk";
}

}  // namespace
