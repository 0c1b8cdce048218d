#include "process/process_table.h"

#include <algorithm>

namespace Korvanel::Daemon::Windows::Bridge::Process {

using Platform::CreationTime;
using Platform::TableEntry;

ProcessTable::ProcessTable(std::vector<TableEntry> entries) : entries_(std::move(entries)) {
    byId_.reserve(entries_.size());
    byParent_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        byId_.emplace(entries_[i].id, i);
        byParent_.emplace_back(entries_[i].parentId, i);
    }
    std::sort(byParent_.begin(), byParent_.end());
}

ProcessTable ProcessTable::Read() { return ProcessTable(Platform::ProcessServiceSeam::Current().ReadProcessTable()); }

const TableEntry* ProcessTable::Find(std::int32_t id) const {
    const auto found = byId_.find(id);
    return found == byId_.end() ? nullptr : &entries_[found->second];
}

std::vector<const TableEntry*> ProcessTable::ChildrenOf(std::int32_t parentId,
                                                        std::optional<CreationTime> parentCreated) const {
    std::vector<const TableEntry*> children;
    auto it = std::lower_bound(byParent_.begin(), byParent_.end(), std::pair<std::int32_t, std::size_t>(parentId, 0));
    for (; it != byParent_.end() && it->first == parentId; ++it) {
        const TableEntry& entry = entries_[it->second];
        if (IsChildOf(entry, parentId, parentCreated)) children.push_back(&entry);
    }
    return children;
}

bool IsChildOf(const TableEntry& entry, std::int32_t parentId, std::optional<CreationTime> parentCreated) noexcept {
    if (entry.parentId != parentId || entry.id == parentId) return false;
    return !parentCreated || entry.created >= *parentCreated;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
