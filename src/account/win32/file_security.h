#pragma once

#include <windows.h>

#include <vector>

#include "account/access_control.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

// The discretionary list of the file or directory open as `handle`, with its owner and group
// when `withOwner` is true (the handle needs READ_CONTROL).
ObjectSecurity ReadFileSecurity(HANDLE handle, bool withOwner);

// A list in the system's form, in storage of its own; `Get()` is null for a NULL list.
class SystemAcl {
public:
    explicit SystemAcl(const AccessList& list);
    PACL Get() noexcept { return storage_.empty() ? nullptr : reinterpret_cast<PACL>(storage_.data()); }

private:
    std::vector<DWORD> storage_;  // DWORD-aligned, as a list must be
};

// Writes `list` as the discretionary list of `handle` (which needs WRITE_DAC) exactly as it is,
// marked as one that follows automatic inheritance.
void WriteListExactly(HANDLE handle, const AccessList& list);

}  // namespace Korvanel::Daemon::Windows::Bridge::User
