#pragma once

// Checks on paths a storage service hands to this client (the container path of a read lock,
// a write directory): such a path must be absolute, hold no ".." component and no NUL byte
// before it is opened. A container is read only when it is a regular file (not a link, not a
// device); the open itself uses O_NOFOLLOW.

#include <string>

#include "common/string_ptr.h"

namespace dist_replica {

// Absolute, no "." or ".." component, no NUL byte, not empty.
bool isTrustedNodePath(const StringPtr& path);
// A trusted path whose last component is a regular file (lstat: a symlink is refused).
bool isReadableContainer(const StringPtr& path);
// "<null>" for a missing text.
const char* orNull(const StringPtr& text);

}  // namespace dist_replica
