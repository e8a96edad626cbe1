// The lock row of one atomic rename in the lock table: taking it writes the time of taking, in
// decimal milliseconds, with a write that may not overwrite; a row older than the lock time-out
// (strictly) counts as left behind and is deleted, but only while it still holds the value that
// was read, so a lock taken over meanwhile stays. Deleting a left-behind row does not take the
// lock. Releasing deletes the row only while it still holds the value this holder wrote. The
// clock is the caller's: `nowMs` is its wall-clock time in milliseconds.
#pragma once

#include <cstdint>
#include <string>

#include "lodo/store/atomic_rename_lodo_client.h"

namespace torrimo::cellvane {

struct RenameLockRowResult {
    bool locked = false;
    int32_t errorCode = 0;
    std::string errorMessage;
    // The value written when locked, for the release.
    StringPtr value;
};

RenameLockRowResult takeRenameLockRow(AtomicRenameLodoClient& store, const std::string& tableName,
                                      const StringPtr& key, int64_t nowMs, int64_t timeoutMs);

// 0 when the row is gone; otherwise the code, with "failed delete ..." in `errorMessage`.
int32_t releaseRenameLockRow(AtomicRenameLodoClient& store, const std::string& tableName,
                             const StringPtr& key, const StringPtr& value,
                             std::string* errorMessage);

}  // namespace torrimo::cellvane
