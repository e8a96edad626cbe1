#pragma once

// What the rename compose call reads of the rename lock (ClientGuardLock) its caller took for
// an atomic rename. The lock belongs to the client layer, which the SDK does not include: that
// layer installs a reader once at start-up. Without a reader, or without a lock, an atomic
// rename reads the lock as not held and fails; nothing is renamed unguarded.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/string_ptr.h"

class ClientGuardLock;

struct QorRenameLockState {
    bool locked = false;
    int32_t errorCode = 0;
    // 0 namespace service, 1 table service, 2 object store (held as soon as it is built).
    int32_t atomicRenameType = 0;
    StringPtr errorMessage;
};

using QorRenameLockReader =
    std::function<QorRenameLockState(const std::shared_ptr<ClientGuardLock>&)>;

// Installs (or, with an empty function, removes) the reader. Not for use while renames run.
void setQorRenameLockReader(QorRenameLockReader reader);
// The state of a lock through the installed reader; not held when there is no lock or reader.
QorRenameLockState readQorRenameLock(const std::shared_ptr<ClientGuardLock>& lock);
