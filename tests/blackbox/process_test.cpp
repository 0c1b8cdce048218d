#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <sstream>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "library.h"
#include "management_query.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Korvanel::Daemon::Windows::Bridge::Testing::WaitUntil;

std::vector<DWORD> Ids(const std::string& text) {
    std::vector<DWORD> ids;
    std::stringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, ',')) ids.push_back(static_cast<DWORD>(std::stoul(piece)));
    return ids;
}

// The children of `id` once there are at least `count` of them (a helper starts its own
// children a moment after it starts).
std::vector<DWORD> ChildrenOnce(DWORD id, std::size_t count) {
    std::vector<DWORD> ids;
    WaitUntil(
        [&] {
            const auto outcome = Take(Dll().getProcessChildren(static_cast<std::int32_t>(id)));
            EXPECT_FALSE(outcome.error) << outcome.message;
            ids = Ids(outcome.text);
            return ids.size() >= count && std::all_of(ids.begin(), ids.end(), FinishedStarting);
        },
        10s, 20ms);
    return ids;
}

std::string JsonEscaped(const std::wstring& text) {
    std::string out;
    for (char c : Narrow(text)) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

TEST(ProcessExports, TheListingHoldsThisProcessAndAHelperWithItsRealStartParameters) {
    HelperProcess helper(L"sleep 30000", L"C:\\windows");
    const std::string expected = "{\"id\":" + std::to_string(helper.Id()) +
                                 ",\"name\":\"kdwb_helper\",\"fileName\":\"" + JsonEscaped(HelperProcess::Path()) +
                                 "\",\"arguments\":[\"sleep\",\"30000\"],\"workingDirectory\":\"C:\\\\windows\"}";
    const auto all = Take(Dll().getAllProcesses());
    ASSERT_FALSE(all.error) << all.message;
    EXPECT_EQ(all.text, "Korvanel.Daemon.Windows.Bridge.Process.ProcessResult[]");
    EXPECT_NE(all.json.find(expected), std::string::npos) << expected << "\nin\n" << all.json;
    EXPECT_NE(all.json.find("{\"id\":" + std::to_string(::GetCurrentProcessId()) + ",\"name\":\"blackbox_tests\""),
              std::string::npos);

    const auto one = Take(Dll().getProcess(static_cast<std::int32_t>(helper.Id())));
    ASSERT_FALSE(one.error) << one.message;
    EXPECT_EQ(one.json, expected);
}

TEST(ProcessExports, ExistsAndExitedForLiveEndedAndUnusedIds) {
    HelperProcess live(L"sleep 30000");
    HelperProcess ended(L"exit 3");
    ASSERT_TRUE(ended.WaitForExit(10000));
    const auto exists = [](DWORD id) { return Take(Dll().processExists(static_cast<std::int32_t>(id))).json; };
    const auto exited = [](DWORD id) { return Take(Dll().processHasExited(static_cast<std::int32_t>(id))).json; };
    EXPECT_EQ(exists(live.Id()), "true");
    EXPECT_EQ(exited(live.Id()), "false");
    EXPECT_EQ(exists(ended.Id()), "false");
    EXPECT_EQ(exited(ended.Id()), "true");
    for (std::int32_t unused : {-1, INT32_MAX}) {
        EXPECT_EQ(Take(Dll().processExists(unused)).json, "false") << unused;
        EXPECT_EQ(Take(Dll().processHasExited(unused)).json, "true") << unused;
    }
    EXPECT_EQ(Take(Dll().processHasExited(0)).error, false);
    const auto missing = Take(Dll().getProcess(INT32_MAX));
    EXPECT_TRUE(missing.error);
    EXPECT_EQ(missing.message, "No running process has the id 2147483647");
}

TEST(ProcessExports, ArgumentsReadBackAsTheCRuntimeSplitsThem) {
    // The helper sleeps; what follows its own arguments is for the reading only.
    const struct {
        const wchar_t* commandLine;
        const char* arguments;
    } cases[] = {
        {L"sleep 30000 \"a b\"  c", R"(["sleep","30000","a b","c"])"},
        {L"sleep 30000 \"C:\\Program Files\\x.exe\" \"\" end",
         R"(["sleep","30000","C:\\Program Files\\x.exe","","end"])"},
        {L"sleep 30000\ta\\\\\"b c\" \\\"q", R"(["sleep","30000","a\\b c","\"q"])"},
        {L"sleep 30000 \"in \"\"quotes\"\"\" \\\\server\\", R"(["sleep","30000","in \"quotes\"","\\\\server\\"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.commandLine));
        HelperProcess helper(c.commandLine);
        // Read at once: a process whose start is still under way is read once it has started.
        const auto record = Take(Dll().getProcess(static_cast<std::int32_t>(helper.Id())));
        ASSERT_FALSE(record.error) << record.message;
        const auto at = record.json.find("\"arguments\":");
        ASSERT_NE(at, std::string::npos) << record.json;
        const auto end = record.json.find("],\"workingDirectory\"", at);
        EXPECT_EQ(record.json.substr(at + 12, end + 1 - (at + 12)), c.arguments);
    }
}

TEST(ProcessExports, IdZeroIsMissingWhereTheSnapshotHasNoProcessZero) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool listed = false;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        listed = listed || entry.th32ProcessID == 0;
    }
    ::CloseHandle(snapshot);
    // Windows lists the idle process, which no one may open; Wine lists no process 0.
    const std::string expected = listed ? "Access is denied" : "No running process has the id 0";
    const std::int32_t code = listed ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER;
    for (std::uint64_t handle :
         {Dll().killProcess(0), Dll().getProcess(0), Dll().getProcessPriority(0), Dll().setProcessPriority(0, 32),
          Dll().setProcessProcessorAffinity(0, 1), Dll().getProcessResourceUsageRamMb(0)}) {
        const auto outcome = Take(handle);
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, expected);
        EXPECT_EQ(outcome.code, code);
    }
    EXPECT_EQ(Take(Dll().processExists(0)).json, listed ? "true" : "false");
}

TEST(ProcessExports, ChildrenAreListedAsCommaSeparatedIds) {
    HelperProcess lonely(L"sleep 30000");
    HelperProcess parent(L"spawn 2 30000");
    const auto children = ChildrenOnce(parent.Id(), 2);
    ASSERT_EQ(children.size(), 2u);
    const auto text = Take(Dll().getProcessChildren(static_cast<std::int32_t>(parent.Id()))).json;
    EXPECT_EQ(text, "\"" + std::to_string(children[0]) + "," + std::to_string(children[1]) + "\"");
    EXPECT_EQ(Take(Dll().getProcessChildren(static_cast<std::int32_t>(lonely.Id()))).json, "\"\"");
    for (DWORD child : children) KillById(child);
}

TEST(ProcessExports, ChildrenAreTheIdsThatTheManagementServiceAndASnapshotList) {
    HelperProcess lonely(L"sleep 30000");
    HelperProcess parent(L"spawn 3 30000");
    HelperProcess ended(L"spawn 2 30000");
    const auto spawned = ChildrenOnce(parent.Id(), 3);
    ASSERT_EQ(spawned.size(), 3u);
    const auto orphans = ChildrenOnce(ended.Id(), 2);
    ASSERT_EQ(orphans.size(), 2u);
    // Its id stays its own while the test holds it.
    ::TerminateProcess(ended.Handle(), 1);
    ASSERT_TRUE(ended.WaitForExit(5000));
    const auto sorted = [](std::vector<DWORD> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    for (const DWORD id : {parent.Id(), lonely.Id(), ended.Id(), ::GetCurrentProcessId()}) {
        SCOPED_TRACE(id);
        const auto outcome = Take(Dll().getProcessChildren(static_cast<std::int32_t>(id)));
        ASSERT_FALSE(outcome.error) << outcome.message;
        const auto listed = sorted(Ids(outcome.text));
        // The other sources go by the recorded parent alone: a process older than the parent
        // records an earlier owner of its id (Wine's own processes outlive their starters).
        const auto parentCreated = CreatedAt(id);
        const auto queried = ManagementChildIds(id);
        ASSERT_TRUE(queried.has_value()) << "the management service failed";
        std::vector<DWORD> children;
        for (DWORD child : *queried) {
            const auto created = CreatedAt(child);
            if (!parentCreated || !created || *created >= *parentCreated) children.push_back(child);
        }
        EXPECT_EQ(listed, sorted(children)) << "beside the management service";
        EXPECT_EQ(listed, sorted(ChildrenOf(id))) << "beside a snapshot";
    }
    EXPECT_EQ(sorted(Ids(Take(Dll().getProcessChildren(static_cast<std::int32_t>(ended.Id()))).text)), sorted(orphans));
    // Neither the parent's children nor the orphans outlive the test: left running, they would
    // record as their parent an id that Wine hands on to a later test's process.
    for (DWORD child : spawned) KillById(child);
    for (DWORD orphan : orphans) KillById(orphan);
    // No process has a negative id, and none records one as its parent.
    for (const std::int32_t id : {-1, INT32_MIN}) {
        const auto outcome = Take(Dll().getProcessChildren(id));
        EXPECT_FALSE(outcome.error) << outcome.message;
        EXPECT_EQ(outcome.json, "\"\"");
    }
}

// A helper with a child and a grandchild, once all three run.
struct Tree {
    HelperProcess top{L"tree 2 60000"};
    DWORD middle = 0, bottom = 0;
    bool Grown() {
        const auto middles = ChildrenOnce(top.Id(), 1);
        if (middles.size() != 1) return false;
        const auto bottoms = ChildrenOnce(middles[0], 1);
        if (bottoms.size() != 1) return false;
        middle = middles[0];
        bottom = bottoms[0];
        return true;
    }
};

TEST(ProcessExports, KillEndsAThreeLevelTree) {
    Tree tree;
    ASSERT_TRUE(tree.Grown());
    const HeldProcess middle(tree.middle), bottom(tree.bottom);
    const auto outcome = Take(Dll().killProcess(static_cast<std::int32_t>(tree.top.Id())));
    EXPECT_FALSE(outcome.error) << outcome.message;
    EXPECT_TRUE(tree.top.WaitForExit(5000));
    EXPECT_TRUE(middle.WaitForExit(5000));
    EXPECT_TRUE(bottom.WaitForExit(5000));
    EXPECT_TRUE(outcome.json == "undefined");
}

TEST(ProcessExports, AGrandchildIsStillFoundThroughItsDeadParent) {
    Tree tree;
    ASSERT_TRUE(tree.Grown());
    const DWORD middle = tree.middle, bottom = tree.bottom;
    KillById(middle);
    // With the parent gone its creation time is unknown, so any older orphan that records the
    // same (reused) id as its parent is listed too; the grandchild must be among them.
    const auto orphans = Ids(Take(Dll().getProcessChildren(static_cast<std::int32_t>(middle))).text);
    EXPECT_NE(std::find(orphans.begin(), orphans.end(), bottom), orphans.end());
    const auto again = Take(Dll().killProcess(static_cast<std::int32_t>(middle)));
    EXPECT_TRUE(again.error) << "the dead parent's own lookup fails first";
    EXPECT_TRUE(Take(Dll().getProcess(static_cast<std::int32_t>(middle))).error);
    KillById(bottom);
}

// A process held through a handle of the test's, with its creation time.
struct Member {
    DWORD id = 0;
    HANDLE handle = nullptr;
    ULONGLONG created = 0;
};

ULONGLONG FileTimeValue(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The tree below `root` and `root` itself, parents before children, each held from a moment after
// it is found, once the tree has `size` members (10 s at most).
std::vector<Member> HoldTree(DWORD root, std::size_t size) {
    std::vector<DWORD> ids;
    WaitUntil(
        [&] {
            ids = {root};
            for (std::size_t i = 0; i < ids.size(); ++i) {
                for (DWORD child : ChildrenOf(ids[i])) ids.push_back(child);
            }
            return ids.size() >= size;
        },
        10s, 20ms);
    std::vector<Member> tree;
    for (DWORD id : ids) {
        Member member{id, ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id)};
        FILETIME creation{}, exit{}, kernel{}, user{};
        if (member.handle != nullptr && ::GetProcessTimes(member.handle, &creation, &exit, &kernel, &user)) {
            member.created = FileTimeValue(creation);
        }
        tree.push_back(member);
    }
    return tree;
}

// The processes that a snapshot taken now lists as members of `tree` still running, or as
// running children of a member that are not older than it.
std::vector<DWORD> LeftOf(const std::vector<Member>& tree) {
    std::vector<DWORD> left;
    for (const Member& member : tree) {
        if (::WaitForSingleObject(member.handle, 0) != WAIT_OBJECT_0) left.push_back(member.id);
    }
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        const auto parent = std::find_if(tree.begin(), tree.end(),
                                         [&](const Member& member) { return member.id == entry.th32ParentProcessID; });
        if (parent == tree.end()) continue;
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        FILETIME creation{}, exit{}, kernel{}, user{};
        if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
            ::GetProcessTimes(process, &creation, &exit, &kernel, &user) &&
            FileTimeValue(creation) >= parent->created) {
            left.push_back(entry.th32ProcessID);
        }
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return left;
}

// The child of `parent` whose program file is `name`; 0 for none.
DWORD ChildNamed(DWORD parent, const wchar_t* name) {
    DWORD found = 0;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent && ::_wcsicmp(entry.szExeFile, name) == 0) found = entry.th32ProcessID;
    }
    ::CloseHandle(snapshot);
    return found;
}

TEST(ProcessExports, AHostInsideTheTreeItKillsEndsLastAndLeavesNoMember) {
    const struct {
        const char* what;
        const wchar_t* command;
        std::size_t size;  // the host's tree
        bool subHost;      // the caller is the host's child that runs this program too
    } cases[] = {
        // host -> {tree 2 -> tree 1 -> tree 0, spawn 2 -> {sleep, sleep}}
        {"a host that kills its own tree", L"own", 7, false},
        // host -> {sleep, sub -> {spawn 1 -> sleep}, sleep}; the sub kills the host's tree
        {"a sub-host that kills its parent's tree", L"parent", 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring event =
            L"kdwb-tree-kill-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(c.subHost);
        HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, event.c_str());
        ASSERT_NE(go, nullptr);
        std::wstring commandLine =
            L"\"" + HelperProcess::Directory() + L"\\tree_kill_host.exe\" " + c.command + L" " + event;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION host{};
        ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                     &startup, &host));
        ::CloseHandle(host.hThread);
        const auto tree = HoldTree(host.dwProcessId, c.size);
        ASSERT_EQ(tree.size(), c.size);
        const DWORD caller = c.subHost ? ChildNamed(host.dwProcessId, L"tree_kill_host.exe") : host.dwProcessId;
        ::SetEvent(go);
        ULONGLONG lastOtherEnd = 0, callerEnd = 0;
        DWORD callerCode = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (const Member& member : tree) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            EXPECT_EQ(::WaitForSingleObject(member.handle, static_cast<DWORD>(std::max<long long>(left.count(), 0))),
                      WAIT_OBJECT_0)
                << "member " << member.id << " runs on";
            FILETIME creation{}, exit{}, kernel{}, user{};
            ::GetProcessTimes(member.handle, &creation, &exit, &kernel, &user);
            if (member.id == caller) {
                callerEnd = FileTimeValue(exit);
                ::GetExitCodeProcess(member.handle, &callerCode);
            } else {
                lastOtherEnd = std::max(lastOtherEnd, FileTimeValue(exit));
            }
        }
        const auto left = LeftOf(tree);
        EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
        // Terminated by the walk (code 1), not returned from killProcess (3 or 4), and last.
        EXPECT_EQ(callerCode, 1u);
        EXPECT_GE(callerEnd, lastOtherEnd) << "the caller ended before another member";
        for (const Member& member : tree) {
            ::TerminateProcess(member.handle, 1);
            ::CloseHandle(member.handle);
        }
        ::CloseHandle(host.hProcess);
        ::CloseHandle(go);
    }
}

TEST(ProcessExports, KillOfAMissingIdFails) {
    const auto outcome = Take(Dll().killProcess(INT32_MAX));
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(outcome.message, "No running process has the id 2147483647");
}

TEST(ProcessExports, PriorityClassesSetAndReadBack) {
    HelperProcess helper(L"sleep 30000");
    const auto id = static_cast<std::int32_t>(helper.Id());
    const struct {
        std::int32_t number;
        const char* name;
    } classes[] = {{64, "Idle"},  {16384, "BelowNormal"}, {32, "Normal"}, {32768, "AboveNormal"},
                   {128, "High"}, {256, "RealTime"},      {5, "Normal"},  {0, "Normal"}};
    for (const auto& c : classes) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(Take(Dll().setProcessPriority(id, 128)).error);  // something else first
        const auto set = Take(Dll().setProcessPriority(id, c.number));
        ASSERT_FALSE(set.error) << set.message;
        EXPECT_EQ(set.json, "undefined");
        const auto read = Take(Dll().getProcessPriority(id));
        EXPECT_EQ(read.text, c.name);
        EXPECT_EQ(read.json, std::string("\"") + c.name + "\"");
        EXPECT_EQ(read.integer, c.number == 5 || c.number == 0 ? 32 : c.number);
    }
    EXPECT_TRUE(Take(Dll().getProcessPriority(INT32_MAX)).error);
    EXPECT_TRUE(Take(Dll().setProcessPriority(INT32_MAX, 128)).error);
}

TEST(ProcessExports, ListingSurvivesProcessesComingAndGoing) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            HelperProcess brief(L"exit 0");
            brief.WaitForExit(5000);
        }
    });
    int failures = 0;
    std::string firstMessage;
    for (int i = 0; i < 50; ++i) {
        const auto outcome = Take(Dll().getAllProcesses());
        if (outcome.error && failures++ == 0) firstMessage = outcome.message;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0) << firstMessage;
}

}  // namespace
