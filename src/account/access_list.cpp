#include "account/access_list.h"

#include <algorithm>

#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

constexpr std::size_t headerSize = 4;
constexpr std::size_t sidOffset = headerSize + 4;  // after the header and the mask
// A list's size is a 16-bit field and a multiple of 4; its own header takes 8 bytes.
constexpr std::size_t listHeaderSize = 8;
constexpr std::size_t largestList = 0xFFFC;

AccessEntry Plain(std::uint8_t type, const Sid& sid, std::uint32_t mask, std::uint8_t flags) {
    const std::size_t size = sidOffset + sid.size();
    std::vector<std::uint8_t> bytes{type,
                                    flags,
                                    static_cast<std::uint8_t>(size & 0xFF),
                                    static_cast<std::uint8_t>(size >> 8),
                                    static_cast<std::uint8_t>(mask & 0xFF),
                                    static_cast<std::uint8_t>((mask >> 8) & 0xFF),
                                    static_cast<std::uint8_t>((mask >> 16) & 0xFF),
                                    static_cast<std::uint8_t>(mask >> 24)};
    bytes.insert(bytes.end(), sid.begin(), sid.end());
    return AccessEntry(std::move(bytes));
}

}  // namespace

Sid EveryoneSid() { return {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}; }

AccessEntry AccessEntry::Allow(const Sid& sid, std::uint32_t mask, std::uint8_t flags) {
    return Plain(allowType, sid, mask, flags);
}

AccessEntry AccessEntry::Deny(const Sid& sid, std::uint32_t mask, std::uint8_t flags) {
    return Plain(denyType, sid, mask, flags);
}

bool AccessEntry::IsDeny() const noexcept {
    switch (Type()) {
        case denyType:
        case 0x06:  // object
        case 0x0A:  // callback
        case 0x0C:  // callback object
            return true;
        default:
            return false;
    }
}

bool AccessEntry::IsAllowFor(const Sid& sid, std::uint8_t flags) const noexcept {
    if (Type() != allowType || Flags() != flags || bytes_.size() < sidOffset + 2) return false;
    const std::size_t sidSize = 8 + 4 * static_cast<std::size_t>(bytes_[sidOffset + 1]);
    return sidSize == sid.size() && bytes_.size() >= sidOffset + sidSize &&
           std::equal(sid.begin(), sid.end(), bytes_.begin() + sidOffset);
}

std::uint32_t AccessEntry::Mask() const noexcept {
    if (bytes_.size() < sidOffset) return 0;
    return static_cast<std::uint32_t>(bytes_[4]) | static_cast<std::uint32_t>(bytes_[5]) << 8 |
           static_cast<std::uint32_t>(bytes_[6]) << 16 | static_cast<std::uint32_t>(bytes_[7]) << 24;
}

void AccessEntry::AddToMask(std::uint32_t rights) noexcept {
    if (bytes_.size() < sidOffset) return;
    const std::uint32_t mask = Mask() | rights;
    for (int i = 0; i < 4; ++i) bytes_[4 + i] = static_cast<std::uint8_t>(mask >> (8 * i));
}

AccessList WithFullControl(const AccessList& current, const Sid& account) {
    constexpr std::uint8_t inheritance = AccessEntry::containerInherit | AccessEntry::objectInherit;
    std::vector<AccessEntry> existing;
    if (current.entries) {
        existing = *current.entries;
    } else {
        existing.push_back(AccessEntry::Allow(EveryoneSid(), AccessEntry::fullControl, inheritance));
    }

    std::vector<AccessEntry> denied, allowed, inheritedEntries;
    bool merged = false;
    for (AccessEntry& entry : existing) {
        if (entry.IsInherited()) {
            inheritedEntries.push_back(std::move(entry));
        } else if (entry.IsDeny()) {
            denied.push_back(std::move(entry));
        } else {
            if (!merged && entry.IsAllowFor(account, inheritance)) {
                entry.AddToMask(AccessEntry::fullControl);
                merged = true;
            }
            allowed.push_back(std::move(entry));
        }
    }
    if (!merged) allowed.push_back(AccessEntry::Allow(account, AccessEntry::fullControl, inheritance));

    AccessList updated{std::vector<AccessEntry>{}, current.isProtected, current.revision};
    auto& entries = *updated.entries;
    std::size_t size = listHeaderSize;
    for (auto* group : {&denied, &allowed, &inheritedEntries}) {
        for (AccessEntry& entry : *group) {
            size += entry.Bytes().size();
            entries.push_back(std::move(entry));
        }
    }
    if (size > largestList) throw Failure(u"The directory's access list has no room for another entry");
    return updated;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
