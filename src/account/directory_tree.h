#pragma once

#include <string>

#include "account/access_control.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

// Passes the inheritable entries of `directory`'s list, as it reads now, on to what the
// directory holds, as the system's automatic inheritance does, but within its tree alone: every
// entry is opened relative to its parent's opening, so that a rename meanwhile cannot lead the
// walk elsewhere; a reparse point (a link, junction or mount point) is neither entered nor
// changed, and neither is a file with more than one name, which is also a file outside the tree.
// A protected list inherits nothing and is left, with what lies below it. An entry gone by the
// time it is opened is passed over. An entry whose path would be longer than 32767 characters
// (which only openings relative to a directory can make) is a failure. A failure ends the walk
// and says how far it got; `path` names the directory in that message only.
void PassOnInheritance(OpenDirectory& directory, const std::u16string& path);

}  // namespace Korvanel::Daemon::Windows::Bridge::User
