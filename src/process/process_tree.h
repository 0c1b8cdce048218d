#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "process/platform/process_service.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

// A process found as another's child, opened the moment the children were listed. Whatever is
// done to it later goes through that handle, which also keeps its id from passing to a new
// process meanwhile: its id is never looked up again.
struct ChildHandle {
    std::int32_t id = 0;
    std::unique_ptr<Platform::NativeProcess> native;  // none when it could not be opened
    std::optional<Failure> refusal;                   // why it could not, raised at its turn
};

// The children of `parentId`, in the management service's order, each opened for `access` as it
// is listed. Left out are a child that has gone by then, one created before the parent (an
// orphan of an earlier owner of the parent's id) and one whose recorded parent is no longer
// `parentId` (its id passed to an unrelated process between the query and the opening). A
// child that refuses to be opened is kept with its refusal, unless the limited right alone shows
// it is not the parent's own.
std::vector<ChildHandle> OpenChildren(std::int32_t parentId, std::optional<Platform::CreationTime> parentCreated,
                                      Platform::Access access);

// Terminates each child and then, depth first, its own children, every parent before its
// children, each listed just before it is terminated. Below the root, gone is no failure: a
// descendant that ended before its turn, or that ends while it is terminated, is skipped and its
// own children still get theirs. Any other failure ends the walk and is passed on.
void KillChildren(std::vector<ChildHandle>& children);

// The walk below a process that the caller holds (so that its id names it throughout) and has
// terminated or is about to.
void KillDescendants(std::int32_t parentId, std::optional<Platform::CreationTime> parentCreated);

// The rights that the walk opens each process with.
constexpr Platform::Access killAccess = Platform::Access::Query | Platform::Access::Terminate;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
