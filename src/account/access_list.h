#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace Korvanel::Daemon::Windows::Bridge::User {

// A security identifier in its binary form: revision, count of sub-authorities, the 6-byte
// identifier authority, then the sub-authorities, 4 bytes each.
using Sid = std::vector<std::uint8_t>;

// S-1-1-0.
Sid EveryoneSid();

// One entry of a discretionary access list, byte for byte as the list holds it: type, flags and
// size, then for the plain allow and deny types the access mask and the SID. Entries are copied
// by these bytes, so that kinds the library does not read (object or callback entries) stay
// exactly as they were.
class AccessEntry {
public:
    static constexpr std::uint8_t allowType = 0x00;
    static constexpr std::uint8_t denyType = 0x01;
    static constexpr std::uint8_t objectInherit = 0x01;
    static constexpr std::uint8_t containerInherit = 0x02;
    static constexpr std::uint8_t noPropagateInherit = 0x04;
    static constexpr std::uint8_t inheritOnly = 0x08;
    static constexpr std::uint8_t inherited = 0x10;
    // FILE_ALL_ACCESS: full control of a file or directory.
    static constexpr std::uint32_t fullControl = 0x1F01FF;

    explicit AccessEntry(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    static AccessEntry Allow(const Sid& sid, std::uint32_t mask, std::uint8_t flags);
    static AccessEntry Deny(const Sid& sid, std::uint32_t mask, std::uint8_t flags);

    const std::vector<std::uint8_t>& Bytes() const noexcept { return bytes_; }
    std::uint8_t Type() const noexcept { return bytes_.empty() ? 0xFF : bytes_[0]; }
    std::uint8_t Flags() const noexcept { return bytes_.size() < 2 ? 0 : bytes_[1]; }
    bool IsInherited() const noexcept { return (Flags() & inherited) != 0; }
    // Every kind of deny entry: plain, object, callback and callback object.
    bool IsDeny() const noexcept;
    // A plain allow entry for exactly `sid` with exactly `flags`.
    bool IsAllowFor(const Sid& sid, std::uint8_t flags) const noexcept;
    // The access mask of a plain allow or deny entry.
    std::uint32_t Mask() const noexcept;
    void AddToMask(std::uint32_t rights) noexcept;

    bool operator==(const AccessEntry&) const = default;

private:
    std::vector<std::uint8_t> bytes_;
};

// A directory's discretionary access list with what must survive its rewriting.
struct AccessList {
    // No list at all (a NULL list): everyone has full access.
    std::optional<std::vector<AccessEntry>> entries;
    // The list inherits no entries from the parent directory.
    bool isProtected = false;
    std::uint8_t revision = 2;

    bool operator==(const AccessList&) const = default;
};

// `current` with an allow entry giving `account` full control, inherited by subdirectories and
// files. No existing entry moves, so that every other entry keeps its effect: the new
// entry goes right after the last explicit entry (in a canonical list, its canonical place behind
// the deny entries). An explicit allow entry of the account with the same inheritance that no
// deny entry follows before that place takes the rights instead of a second entry. A NULL list
// keeps its meaning through an Everyone entry like the new one. Protection and revision stay as
// they are.
AccessList WithFullControl(const AccessList& current, const Sid& account);

}  // namespace Korvanel::Daemon::Windows::Bridge::User
