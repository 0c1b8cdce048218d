// killProcess of a tree of 100 helpers, depth 3 below its root (3, then 4 each, then 7 each),
// beside raw loops that end the same tree: one process snapshot for the tree, then OpenProcess
// and TerminateProcess per member; and the bare TerminateProcess loop over handles opened
// beforehand. The library's walk runs from its core (the export adds only the call frame's
// guard) behind a process service that counts the walk's readings of the process table.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "forwarding_process_service.h"
#include "outcome.h"
#include "process/dll_interface.h"
#include "process/platform/process_service.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
namespace Platform = Bridge::Process::Platform;
using Clock = std::chrono::steady_clock;
constexpr std::size_t treeSize = 100;

// The system's process service, counting the readings of the process table.
class CountingService final : public Bridge::Testing::ForwardingProcessService {
public:
    std::atomic<int> readings{0};

    std::vector<Platform::TableEntry> ReadProcessTable() override {
        ++readings;
        return real_.ReadProcessTable();
    }
};

std::wstring HelperPath() {
    wchar_t path[MAX_PATH];
    std::wstring self(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
    return self.substr(0, self.find_last_of(L'\\')) + L"\\kdwb_helper.exe";
}

// The root and every helper below it, from one snapshot, parents before children. Helpers
// only: a process of Wine's own whose long-dead starter's id has passed to a helper records that
// helper as its parent (the walk leaves such older processes alone; so must this loop).
std::vector<DWORD> TreeOf(DWORD root) {
    std::multimap<DWORD, DWORD> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID != entry.th32ParentProcessID && lstrcmpiW(entry.szExeFile, L"kdwb_helper.exe") == 0) {
            children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    std::vector<DWORD> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

// Starts the tree and returns its root once all of it runs (or after 60 s, with what there is).
DWORD GrowTree() {
    std::wstring commandLine = L"\"" + HelperPath() + L"\" branches 600000 3 4 7";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return 0;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (TreeOf(process.dwProcessId).size() < treeSize && Clock::now() < deadline) Sleep(50);
    Sleep(200);  // the last helpers finish starting
    return process.dwProcessId;
}

double Milliseconds(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Waits until every member has ended; the number still running after 10 s.
std::size_t StillRunning(const std::vector<DWORD>& tree) {
    std::size_t running = 0;
    for (DWORD id : tree) {
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
        if (process == nullptr) continue;
        if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) ++running;
        CloseHandle(process);
    }
    return running;
}

// Whether the tree grew whole; a round's figure counts only then (Wine refuses a start now and
// then under load).
bool Whole(const std::vector<DWORD>& tree, int round, const char* loop) {
    if (tree.size() == treeSize) return true;
    std::printf("round %d, %s: %zu of %zu helpers started; its figure is left out\n", round, loop, tree.size(),
                treeSize);
    return false;
}

}  // namespace

int main() {
    CountingService counting;
    Platform::ProcessServiceSeam::SetForTesting(&counting);

    double library = 1e300, raw = 1e300, bare = 1e300;
    int readings = 0;
    for (int round = 0; round < 3; ++round) {
        // The library's walk.
        DWORD root = GrowTree();
        auto tree = TreeOf(root);
        counting.readings = 0;
        auto start = Clock::now();
        const auto handle = Bridge::Process::DLLInterface::KillProcess(static_cast<std::int32_t>(root));
        const double walk = Milliseconds(start);
        readings = counting.readings;
        const auto outcome = Bridge::Testing::Take(handle);
        const std::size_t running = StillRunning(tree);
        if (outcome.error || running != 0) {
            std::printf("round %d: the walk failed (%s) or left %zu of %zu running\n", round,
                        outcome.error ? outcome.message.c_str() : "no error", running, tree.size());
        }
        if (Whole(tree, round, "library")) library = std::min(library, walk);

        // The raw loop: one snapshot for the tree, then each member through its own handle.
        root = GrowTree();
        tree = TreeOf(root);
        start = Clock::now();
        for (DWORD id : TreeOf(root)) {
            HANDLE process =
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
            if (process == nullptr) continue;
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
        if (Whole(tree, round, "raw")) raw = std::min(raw, Milliseconds(start));
        StillRunning(tree);

        // The bare loop: handles opened beforehand, only the terminations timed.
        root = GrowTree();
        tree = TreeOf(root);
        std::vector<HANDLE> handles;
        for (DWORD id : tree) {
            HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
            if (process != nullptr) handles.push_back(process);
        }
        start = Clock::now();
        for (HANDLE process : handles) TerminateProcess(process, 1);
        if (Whole(tree, round, "bare") && handles.size() == treeSize) bare = std::min(bare, Milliseconds(start));
        for (HANDLE process : handles) {
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
    }
    Platform::ProcessServiceSeam::SetForTesting(nullptr);
    std::printf(
        "killProcess of a tree of %zu helpers (depth 3), best of 3: library %.1f ms, raw snapshot + OpenProcess + "
        "TerminateProcess loop %.1f ms, library/raw %.2f (goal <= 1.5); bare TerminateProcess loop over open "
        "handles %.2f ms\n",
        treeSize, library, raw, library / raw, bare);
    std::printf("per walk: %d readings of the process table\n", readings);
    return 0;
}
