#pragma once

// Security identifiers, entries and lists as the account tests write them.
#include <cstdint>
#include <initializer_list>
#include <iomanip>
#include <ostream>
#include <vector>

#include "account/access_list.h"

namespace Korvanel::Daemon::Windows::Bridge::User {
// Entries read in failures as {type flags mask : bytes}.
inline void PrintTo(const AccessEntry& entry, std::ostream* out) {
    *out << std::hex << "{type " << int(entry.Type()) << " flags " << int(entry.Flags()) << " mask " << entry.Mask()
         << " :";
    for (std::uint8_t byte : entry.Bytes()) *out << ' ' << std::setw(2) << std::setfill('0') << int(byte);
    *out << std::dec << '}';
}
inline void PrintTo(const AccessList& list, std::ostream* out) {
    *out << (list.isProtected ? "protected " : "") << "revision " << int(list.revision) << ':';
    if (!list.entries) *out << " NULL";
    for (const AccessEntry& entry : list.entries.value_or(std::vector<AccessEntry>{})) {
        *out << ' ';
        PrintTo(entry, out);
    }
}
}  // namespace Korvanel::Daemon::Windows::Bridge::User

namespace Korvanel::Daemon::Windows::Bridge::Testing {

using User::AccessEntry;
using User::AccessList;
using User::Sid;

// S-1-<authority>-<sub>-<sub>...
inline Sid MakeSid(std::uint8_t authority, std::initializer_list<std::uint32_t> subs) {
    Sid sid{1, static_cast<std::uint8_t>(subs.size()), 0, 0, 0, 0, 0, authority};
    for (std::uint32_t sub : subs) {
        for (int i = 0; i < 4; ++i) sid.push_back(static_cast<std::uint8_t>(sub >> (8 * i)));
    }
    return sid;
}

inline const Sid alice = MakeSid(5, {21, 1, 2, 3, 1001});
inline const Sid bob = MakeSid(5, {21, 1, 2, 3, 1002});
inline const Sid localSystem = MakeSid(5, {18});
inline const Sid everyone = User::EveryoneSid();

inline constexpr std::uint8_t both = AccessEntry::containerInherit | AccessEntry::objectInherit;  // 3
inline constexpr std::uint8_t inheritOnly = AccessEntry::inheritOnly;
inline constexpr std::uint8_t inh = AccessEntry::inherited;
inline constexpr std::uint32_t full = AccessEntry::fullControl;
inline constexpr std::uint32_t readOnly = 0x1200A9;

inline AccessEntry Allow(const Sid& sid, std::uint32_t mask, std::uint8_t flags) {
    return AccessEntry::Allow(sid, mask, flags);
}
inline AccessEntry Deny(const Sid& sid, std::uint32_t mask, std::uint8_t flags) {
    return AccessEntry::Deny(sid, mask, flags);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
