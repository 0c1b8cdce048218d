#include "process/process_tree.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "process/process_table.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

using Platform::CreationTime;
using Platform::NativeProcess;
using Platform::ProcessServiceSeam;
using Platform::TableEntry;

namespace {

// Readings after the first, at most. A process that has ended starts nothing more, so each
// reading can only find what the processes that the reading before it found had started by
// their end; the bound holds off a tree that outgrows the walk for ever.
constexpr int laterReadings = 8;
// How long a round waits for the processes it terminated to end before the next reading.
constexpr std::chrono::milliseconds endWait(1000);

struct Member {
    std::int32_t id = 0;
    // As the table records it; for one caught still starting, the time it has once held, when
    // it has one by then.
    CreationTime created = 0;
    std::int32_t parentId = 0;  // and its creation time as the same reading records it
    std::optional<CreationTime> parentCreated;
    // Held from its opening until the walk ends; none when it had gone by then, or its id had
    // passed to a process created after the reading.
    std::unique_ptr<NativeProcess> native;
    std::optional<Failure> refusal;  // why it could not be opened, raised at its turn
};

class TreeWalk {
public:
    // `root` is the walk's own handle on the root, for waiting on its end; may be null.
    TreeWalk(std::int32_t rootId, std::optional<CreationTime> rootCreated, NativeProcess* root)
        : rootId_(rootId),
          rootCreated_(rootCreated),
          root_(root),
          callerId_(ProcessServiceSeam::Current().CurrentProcessId()) {}

    // Whether the root is the process that runs the walk.
    bool RootIsCaller() const noexcept { return rootId_ == callerId_; }

    // Joins what the table holds below the root and below each held member that the walk does
    // not have yet; false when there is nothing new.
    bool Join(const ProcessTable& table) {
        const auto unsettled = [](const std::optional<CreationTime>& created) {
            return !created || *created == Platform::stillStarting;
        };
        if (unsettled(rootCreated_)) {
            // The root is held, so its handle, or else the entry with its id, tells its time.
            std::optional<CreationTime> created = root_ != nullptr ? root_->GetCreationTime() : std::nullopt;
            if (const TableEntry* root = table.Find(rootId_); root && unsettled(created)) created = root->created;
            if (created) rootCreated_ = created;
        }
        const std::size_t before = members_.size();
        JoinBelow(table, rootId_, rootCreated_);
        for (std::size_t i = 0; i < before; ++i) {
            if (!members_[i].native) continue;  // its id may name another process by now
            // One caught starting has a time by now, which its children are measured against.
            if (members_[i].created == Platform::stillStarting) {
                if (const auto created = members_[i].native->GetCreationTime()) members_[i].created = *created;
            }
            const std::int32_t id = members_[i].id;
            const CreationTime created = members_[i].created;
            JoinBelow(table, id, created);
        }
        return members_.size() > before;
    }

    // Opens every member joined since the last call, before any of them is terminated.
    void OpenJoined() {
        auto& service = ProcessServiceSeam::Current();
        std::vector<std::size_t> starting;
        for (; opened_ < members_.size(); ++opened_) {
            Member& member = members_[opened_];
            try {
                member.native = service.Open(member.id, killAccess);
            } catch (const Failure& failure) {
                // Refused: the table has told already that it is a member, so its id is not
                // opened a second time to find out.
                if (!Platform::IsNotRunning(failure)) member.refusal = failure;
                continue;
            }
            if (member.created == Platform::stillStarting) {
                starting.push_back(opened_);
                continue;
            }
            // The member may have ended after the reading and its id passed to a new process.
            if (const auto created = member.native->GetCreationTime(); created && *created != member.created) {
                member.native.reset();
                continue;
            }
            held_.insert(member.id);
        }
        if (!starting.empty()) JudgeStarting(starting);
    }

    // Terminates every member opened since the last call, in the walk's order, but for the
    // process that runs the walk: it keeps its turn for the end.
    void TerminateOpened() {
        for (; terminated_ < opened_; ++terminated_) {
            Member& member = members_[terminated_];
            if (member.refusal) throw *member.refusal;
            if (!member.native) continue;
            if (member.id == callerId_) {
                caller_ = member.native.get();
                continue;
            }
            try {
                member.native->Terminate();
            } catch (const Failure&) {
                // Windows refuses to terminate a process that has just ended; for a member that
                // is where the walk would put it.
                if (!member.native->HasExited()) throw;
            }
        }
    }

    // Waits, within a bound, for the root and the members terminated since the last call to
    // end: a process that is being terminated may still be finishing the start of a child, and
    // only once it has ended does a reading hold everything that it started.
    void WaitForEnds() {
        const auto deadline = std::chrono::steady_clock::now() + endWait;
        const auto remaining = [&]() -> std::uint32_t {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            return static_cast<std::uint32_t>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        };
        if (root_ != nullptr && waited_ == 0 && !RootIsCaller()) root_->WaitForExit(remaining());
        for (; waited_ < terminated_; ++waited_) {
            const Member& member = members_[waited_];
            if (member.native && member.id != callerId_) member.native->WaitForExit(remaining());
        }
    }

    // The process that runs the walk, when it is a member below the root; null otherwise.
    NativeProcess* CallerMember() const noexcept { return caller_; }

private:
    // The reading caught these members starting, with no creation time yet to tell each from a
    // process that took its id after the reading (the time it gets at the end of its start is
    // later than the reading either way). Each is held now, so the entry with its id in a new
    // reading is its own: it stays a member when that entry records the same parent and is not
    // older than it.
    void JudgeStarting(const std::vector<std::size_t>& starting) {
        const ProcessTable table = ProcessTable::Read();
        for (const std::size_t i : starting) {
            Member& member = members_[i];
            const TableEntry* entry = table.Find(member.id);
            if (entry == nullptr || !IsChildOf(*entry, member.parentId, member.parentCreated)) {
                member.native.reset();  // ended since, or not the process the reading listed
                continue;
            }
            member.created = entry->created;
            held_.insert(member.id);
        }
    }

    // Depth first in the table's order, parents before their children. Without recursion: a
    // chain of processes as long as the table must not exhaust the host thread's stack.
    void JoinBelow(const ProcessTable& table, std::int32_t parentId, std::optional<CreationTime> parentCreated) {
        struct Pending {
            const TableEntry* entry;
            std::optional<CreationTime> parentCreated;
        };
        std::vector<Pending> pending;
        const auto pushChildren = [&](std::int32_t id, std::optional<CreationTime> created) {
            const auto children = table.ChildrenOf(id, created);
            for (auto child = children.rbegin(); child != children.rend(); ++child)
                pending.push_back({*child, created});
        };
        pushChildren(parentId, parentCreated);
        while (!pending.empty()) {
            const auto [entry, entryParentCreated] = pending.back();
            pending.pop_back();
            // Known already: a held member (its handle keeps its id its own, whatever time the
            // reading gives it), or one that a reading before found.
            if (held_.contains(entry->id) || !known_.emplace(entry->id, entry->created).second) continue;
            members_.push_back(
                Member{entry->id, entry->created, entry->parentId, entryParentCreated, nullptr, std::nullopt});
            pushChildren(entry->id, entry->created);
        }
    }

    std::int32_t rootId_;
    std::optional<CreationTime> rootCreated_;
    NativeProcess* root_;
    std::int32_t callerId_;
    NativeProcess* caller_ = nullptr;
    std::vector<Member> members_;
    std::set<std::pair<std::int32_t, CreationTime>> known_;
    std::set<std::int32_t> held_;  // the ids of the members that the walk holds
    std::size_t opened_ = 0, terminated_ = 0, waited_ = 0;
};

// The process that runs the walk (the host) may be in the tree, as its root or below it. It is
// terminated last, once every other member has ended (within the bound of a round's wait):
// terminated at its turn, it would take the walk down with it and leave the rest of the tree
// running. When the walk fails, it is not terminated, and the failure reaches it.
void Walk(std::int32_t rootId, std::optional<CreationTime> rootCreated, NativeProcess* root, bool terminateRoot) {
    TreeWalk walk(rootId, rootCreated, root);
    walk.Join(ProcessTable::Read());
    walk.OpenJoined();
    const bool rootLast = terminateRoot && walk.RootIsCaller();
    if (terminateRoot && !rootLast) root->Terminate();
    walk.TerminateOpened();
    for (int reading = 0; reading < laterReadings; ++reading) {
        walk.WaitForEnds();
        if (!walk.Join(ProcessTable::Read())) break;
        walk.OpenJoined();
        walk.TerminateOpened();
    }
    NativeProcess* const caller = rootLast ? root : walk.CallerMember();
    if (caller == nullptr) return;
    walk.WaitForEnds();
    caller->Terminate();
}

}  // namespace

void KillTree(NativeProcess& root) { Walk(root.Id(), root.GetCreationTime(), &root, true); }

void KillDescendants(std::int32_t rootId, std::optional<CreationTime> rootCreated) {
    // The caller's handle keeps the root's id its own, so a handle of the walk's, for waiting on
    // the root's end, reaches the same process. One that has ended already, or refuses to be
    // waited on, is not waited for.
    std::unique_ptr<NativeProcess> root;
    try {
        root = ProcessServiceSeam::Current().Open(rootId, Platform::Access::Query | Platform::Access::Wait);
    } catch (const Failure&) {}
    Walk(rootId, rootCreated, root.get(), false);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
