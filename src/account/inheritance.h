#pragma once

#include "account/access_control.h"
#include "account/access_list.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

// The list that an object inside a directory has once it inherits from the directory's list
// `parent`, computed as the system computes it: the object's own explicit entries, in their
// order, then in their place what each inheritable entry of `parent` gives an object of its kind
// (directory or file), marked as inherited. An entry that the object inherits with generic rights
// or for the creator owner or group has them mapped to file rights and to the object's owner or
// group; a directory also keeps the unmapped entry, inherit-only, for what it holds. A protected
// list inherits nothing and is given back as it is.
AccessList InheritedList(const AccessList& parent, const ObjectSecurity& object, bool isDirectory);

}  // namespace Korvanel::Daemon::Windows::Bridge::User
