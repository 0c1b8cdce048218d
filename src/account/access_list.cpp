#include "account/access_list.h"

#include <algorithm>
#include <cstddef>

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
        default: return false;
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
    AccessList updated{current.entries, current.isProtected, current.revision};
    if (!updated.entries) {
        updated.entries =
            std::vector<AccessEntry>{AccessEntry::Allow(EveryoneSid(), AccessEntry::fullControl, inheritance)};
    }
    auto& entries = *updated.entries;

    // The new entry's place: right after the last explicit entry, behind every deny entry that
    // stands before it.
    std::size_t place = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].IsInherited()) place = i + 1;
    }
    // An allow entry of the account with the same inheritance takes the rights instead, unless a
    // deny entry stands between it and that place: the rights would then come ahead of the deny
    // and overrule it (for the account, or for a member of it).
    std::size_t mergeFrom = 0;
    for (std::size_t i = 0; i < place; ++i) {
        if (entries[i].IsDeny()) mergeFrom = i + 1;
    }
    bool merged = false;
    for (std::size_t i = mergeFrom; i < place && !merged; ++i) {
        if (entries[i].IsAllowFor(account, inheritance)) {
            entries[i].AddToMask(AccessEntry::fullControl);
            merged = true;
        }
    }
    if (!merged) {
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(place),
                       AccessEntry::Allow(account, AccessEntry::fullControl, inheritance));
    }

    std::size_t size = listHeaderSize;
    for (const AccessEntry& entry : entries) size += entry.Bytes().size();
    if (size > largestList)
        throw Failure(u"The directory's access list has no room for another entry", ErrorCode::AllottedSpaceExceeded);
    return updated;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
