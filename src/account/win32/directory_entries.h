#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "account/access_control.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

// The listing of a directory open as a handle with FILE_LIST_DIRECTORY access, read a piece at
// a time: a directory of any size costs the walk one buffer, given back once all is read.
class HandleListing {
public:
    std::optional<ListedEntry> Next(HANDLE directory);

private:
    std::vector<std::uint64_t> buffer_;  // aligned for the entries' 64-bit fields
    std::size_t offset_ = 0;
    bool started_ = false;
    bool filled_ = false;
    bool done_ = false;
};

// The entry `entry` of the directory open as `directory`, opened relative to that handle (see
// DirectoryContents::OpenListed).
std::unique_ptr<OpenEntry> OpenBelow(HANDLE directory, const ListedEntry& entry);

}  // namespace Korvanel::Daemon::Windows::Bridge::User
