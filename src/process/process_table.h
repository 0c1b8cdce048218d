#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "process/platform/process_service.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

// One reading of the system's process table, looked up by id and by recorded parent. Within one
// reading an id names one process, so a parent and its children read together belong together.
class ProcessTable {
public:
    explicit ProcessTable(std::vector<Platform::TableEntry> entries);
    // A reading taken now through the process service.
    static ProcessTable Read();

    const Platform::TableEntry* Find(std::int32_t id) const;
    // The processes that record `parentId` as their parent, in the table's order, left out one
    // older than the parent (an orphan of an earlier owner of the parent's id) when the parent's
    // creation time is known.
    std::vector<const Platform::TableEntry*> ChildrenOf(std::int32_t parentId,
                                                        std::optional<Platform::CreationTime> parentCreated) const;

private:
    std::vector<Platform::TableEntry> entries_;
    std::unordered_map<std::int32_t, std::size_t> byId_;
    std::vector<std::pair<std::int32_t, std::size_t>> byParent_;  // (parent id, entry), in that order
};

// Whether `entry` is a child of the process `parentId` created at `parentCreated` (when known):
// it records that parent and is not older. The idle process records itself as its parent, and no
// process is its own child.
bool IsChildOf(const Platform::TableEntry& entry, std::int32_t parentId,
               std::optional<Platform::CreationTime> parentCreated) noexcept;

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
