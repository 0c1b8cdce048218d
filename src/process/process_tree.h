#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "process/platform/process_service.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

// The kill walks. The tree below a process comes from readings of the system's process table,
// which records every process's parent and creation time: a process belongs to the tree when it
// records a member as its parent and is not older than that member. Every member of a reading
// is opened before any is terminated, and the walk holds them all until it ends, so that no
// member's id can pass to an unrelated process meanwhile; each is then reached through that
// handle only. Parents are terminated before their children, depth first in the table's order.
// Below the root, gone is no failure: a member that has ended before its turn, or whose id has
// passed to a process created after the reading, is skipped and its children still get their
// turn. A member refused the kill rights fails the walk at its turn; so does any other failure
// of a termination. A process that a reading catches still starting has no creation time yet
// to tell it from one that takes its id afterwards: once it is held, a new reading tells whether
// its id still names a child of its parent. When a reading's members have all ended, the table is
// read again: a process that one of them started during the walk joins it, until a reading
// finds none. The process that runs the walk, when it is in the tree, is terminated last, once
// every other member has ended; a walk that fails leaves it running, to learn of the failure.

// Terminates `root` (opened for termination) and its tree; a failure to terminate the root ends
// the walk before any member is terminated.
void KillTree(Platform::NativeProcess& root);

// The walk below a process that the caller holds (so that its id names it throughout) and has
// terminated already.
void KillDescendants(std::int32_t rootId, std::optional<Platform::CreationTime> rootCreated);

// The rights that the walk opens each member with.
constexpr Platform::Access killAccess = Platform::Access::Query | Platform::Access::Terminate | Platform::Access::Wait;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
