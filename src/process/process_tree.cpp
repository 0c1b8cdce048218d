#include "process/process_tree.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

using Platform::Access;
using Platform::ProcessServiceSeam;

namespace {

// Whether an opened process is the parent's own child: still recording the parent, and not
// older than it. What cannot be read does not count against it.
bool IsOwnChild(Platform::NativeProcess& child, std::int32_t parentId,
                std::optional<Platform::CreationTime> parentCreated) {
    if (const auto recorded = child.GetParentId(); recorded && *recorded != parentId) return false;
    if (!parentCreated) return true;
    const auto created = child.GetCreationTime();
    return !created || *created >= *parentCreated;
}

void Kill(ChildHandle& child) {
    if (!child.native) throw *child.refusal;
    // Listed while it may still live; the handle keeps its id from naming anyone else either way.
    auto children = OpenChildren(child.id, child.native->GetCreationTime(), killAccess);
    try {
        child.native->Terminate();
    } catch (const Failure&) {
        // Windows refuses to terminate a process that has just ended; for a descendant that is
        // where the walk would put it.
        if (!child.native->HasExited()) throw;
    }
    KillChildren(children);
    child.native.reset();  // its subtree is done
}

}  // namespace

std::vector<ChildHandle> OpenChildren(std::int32_t parentId, std::optional<Platform::CreationTime> parentCreated,
                                      Access access) {
    auto& service = ProcessServiceSeam::Current();
    std::vector<ChildHandle> children;
    for (std::int32_t id : service.QueryChildIds(parentId)) {
        // The idle process records itself as its parent; no process is its own child.
        if (id == parentId) continue;
        ChildHandle child{id, nullptr, std::nullopt};
        try {
            child.native = service.Open(id, access);
        } catch (const Failure& failure) {
            if (Platform::IsNotRunning(failure)) continue;  // gone: not part of the walk
            child.refusal = failure;
        }
        if (child.native) {
            if (!IsOwnChild(*child.native, parentId, parentCreated)) continue;
        } else if (access != Access::Query) {
            // Refused the rights the walk needs; the limited right may still tell whose it is.
            try {
                if (!IsOwnChild(*service.Open(id, Access::Query), parentId, parentCreated)) continue;
            } catch (const Failure& failure) {
                if (Platform::IsNotRunning(failure)) continue;
            }
        }
        children.push_back(std::move(child));
    }
    return children;
}

void KillChildren(std::vector<ChildHandle>& children) {
    for (ChildHandle& child : children) Kill(child);
}

void KillDescendants(std::int32_t parentId, std::optional<Platform::CreationTime> parentCreated) {
    auto children = OpenChildren(parentId, parentCreated, killAccess);
    KillChildren(children);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
