#include "account/inheritance.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t inheritance = AccessEntry::objectInherit | AccessEntry::containerInherit;
// The flags that say how an entry is inherited, which inheriting rewrites; any other flag stays.
constexpr std::uint8_t inheritanceFlags =
    inheritance | AccessEntry::noPropagateInherit | AccessEntry::inheritOnly | AccessEntry::inherited;

// The generic rights and the file rights that they stand for (FILE_GENERIC_READ, ..._WRITE,
// ..._EXECUTE and FILE_ALL_ACCESS), for files and directories alike.
constexpr std::uint32_t genericRead = 0x80000000, genericWrite = 0x40000000, genericExecute = 0x20000000,
                        genericAll = 0x10000000;
constexpr std::uint32_t genericRights = genericRead | genericWrite | genericExecute | genericAll;

std::uint32_t MappedRights(std::uint32_t mask) noexcept {
    std::uint32_t mapped = mask & ~genericRights;
    if ((mask & genericRead) != 0) mapped |= 0x120089;
    if ((mask & genericWrite) != 0) mapped |= 0x120116;
    if ((mask & genericExecute) != 0) mapped |= 0x1200A0;
    if ((mask & genericAll) != 0) mapped |= AccessEntry::fullControl;
    return mapped;
}

// Where an entry's parts lie: every kind has its access mask right after the 4-byte header; the
// object kinds then have their object flags and up to two GUIDs before the SID; the callback
// kinds have application data after it.
struct Layout {
    std::size_t sid = 0;
    std::size_t sidSize = 0;
    // An object entry limited to one kind of child object: files and directories are of none.
    bool forObjectType = false;
};

bool IsObjectKind(std::uint8_t type) noexcept {
    switch (type) {
        case 0x05:  // allowed object
        case 0x06:  // denied object
        case 0x07:  // audit object
        case 0x08:  // alarm object
        case 0x0B:  // allowed callback object
        case 0x0C:  // denied callback object
        case 0x0F:  // audit callback object
        case 0x10:  // alarm callback object
            return true;
        default: return false;
    }
}

std::optional<Layout> LayoutOf(const Bytes& bytes) noexcept {
    constexpr std::uint8_t objectTypePresent = 0x01, inheritedObjectTypePresent = 0x02;
    if (bytes.size() < 8) return std::nullopt;
    Layout layout{8};
    if (IsObjectKind(bytes[0])) {
        if (bytes.size() < 12) return std::nullopt;
        const std::uint8_t objectFlags = bytes[8];
        layout.sid = 12 + ((objectFlags & objectTypePresent) != 0 ? 16 : 0) +
                     ((objectFlags & inheritedObjectTypePresent) != 0 ? 16 : 0);
        layout.forObjectType = (objectFlags & inheritedObjectTypePresent) != 0;
    }
    if (bytes.size() < layout.sid + 8) return std::nullopt;
    layout.sidSize = 8 + 4 * static_cast<std::size_t>(bytes[layout.sid + 1]);
    if (bytes.size() < layout.sid + layout.sidSize) return std::nullopt;
    return layout;
}

// S-1-3-0 (creator owner) and S-1-3-2 (creator owner server) stand for the object's owner,
// S-1-3-1 and S-1-3-3 for its group; none for any other SID.
std::optional<bool> CreatorOf(const Bytes& bytes, const Layout& layout) noexcept {
    if (layout.sidSize != 12) return std::nullopt;
    const std::uint8_t* sid = bytes.data() + layout.sid;
    constexpr std::uint8_t creatorAuthority[] = {1, 1, 0, 0, 0, 0, 0, 3};
    if (!std::equal(std::begin(creatorAuthority), std::end(creatorAuthority), sid)) return std::nullopt;
    if (sid[9] != 0 || sid[10] != 0 || sid[11] != 0 || sid[8] > 3) return std::nullopt;
    return (sid[8] & 1) == 0;  // true: the owner
}

bool HasGenericParts(const AccessEntry& entry, const Layout& layout) noexcept {
    return (entry.Mask() & genericRights) != 0 || CreatorOf(entry.Bytes(), layout).has_value();
}

AccessEntry WithFlags(const AccessEntry& entry, std::uint8_t flags) {
    Bytes bytes = entry.Bytes();
    bytes[1] = static_cast<std::uint8_t>((bytes[1] & ~inheritanceFlags) | flags | AccessEntry::inherited);
    return AccessEntry(std::move(bytes));
}

// The copy of `entry` that takes effect on the object itself: no inheritance of its own, file
// rights for generic ones, the owner or group for a creator.
AccessEntry Effective(const AccessEntry& entry, const Layout& layout, const ObjectSecurity& object) {
    AccessEntry effective = WithFlags(entry, 0);
    Bytes bytes = effective.Bytes();
    const std::uint32_t mask = MappedRights(entry.Mask());
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(mask >> (8 * i));
    if (const auto owner = CreatorOf(bytes, layout)) {
        const Sid& stand = *owner ? object.owner : object.group;
        // Without the owner or group read, the creator stays, as it would give nobody else anything.
        if (!stand.empty()) {
            const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(layout.sid);
            bytes.erase(at, at + static_cast<std::ptrdiff_t>(layout.sidSize));
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(layout.sid), stand.begin(), stand.end());
            bytes[2] = static_cast<std::uint8_t>(bytes.size() & 0xFF);
            bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
        }
    }
    return AccessEntry(std::move(bytes));
}

// What one entry of the parent's list gives the object.
void Inherit(const AccessEntry& entry, const ObjectSecurity& object, bool isDirectory, std::vector<AccessEntry>& into) {
    const std::uint8_t flags = entry.Flags();
    if ((flags & inheritance) == 0) return;
    const auto layout = LayoutOf(entry.Bytes());
    if (!layout || layout->forObjectType) return;
    const bool noPropagate = (flags & AccessEntry::noPropagateInherit) != 0;
    if (!isDirectory) {
        if ((flags & AccessEntry::objectInherit) != 0) into.push_back(Effective(entry, *layout, object));
        return;
    }
    if ((flags & AccessEntry::containerInherit) == 0) {
        // Meant for files: a directory keeps it, inherit-only, for the files it holds.
        if (!noPropagate) into.push_back(WithFlags(entry, AccessEntry::objectInherit | AccessEntry::inheritOnly));
        return;
    }
    if (noPropagate) {
        into.push_back(Effective(entry, *layout, object));
    } else if (HasGenericParts(entry, *layout)) {
        into.push_back(Effective(entry, *layout, object));
        into.push_back(WithFlags(entry, static_cast<std::uint8_t>((flags & inheritance) | AccessEntry::inheritOnly)));
    } else {
        into.push_back(WithFlags(entry, flags & inheritance));
    }
}

}  // namespace

AccessList InheritedList(const AccessList& parent, const ObjectSecurity& object, bool isDirectory) {
    const AccessList& own = object.list;
    if (own.isProtected) return own;
    std::vector<AccessEntry> entries;
    if (own.entries) {
        for (const AccessEntry& entry : *own.entries) {
            if (!entry.IsInherited()) entries.push_back(entry);
        }
    }
    if (parent.entries) {
        for (const AccessEntry& entry : *parent.entries) Inherit(entry, object, isDirectory, entries);
    }
    return AccessList{std::move(entries), false, std::max(own.revision, parent.revision)};
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
