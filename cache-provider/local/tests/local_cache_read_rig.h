#pragma once

// Helpers of the local cache's read tests: blocklets cached through the on-read container
// writer, and whether a slot still has a read lock.

#include <string>
#include <vector>

#include "cache-provider/local/cache_writer_on_read.h"
#include "cache-provider/local/local_partition_impl.h"
#include "cache-provider/local/tests/local_cache_rig.h"
#include "client/reading_slot.h"

namespace kestrun::testing {

// Caches blocklet i of the file (bytes blockletBytes("<file>-i", length)) for each index.
inline void cacheBlocklets(const std::shared_ptr<LocalStorageManager>& manager,
                           const std::string& fileId, const std::vector<int64_t>& indexes,
                           int64_t length = MiB + 17) {
    CacheWriterOnRead writer(manager, rigWriteContext(fileId, 0));
    writer.init();
    for (const int64_t i : indexes) {
        const std::string id = fileId + "-" + std::to_string(i);
        writer.write(rigPiece(id, blockletBytes(id, static_cast<size_t>(length))));
    }
    writer.close();
}

inline bool slotLocked(const std::shared_ptr<LocalStorageManager>& manager,
                       const ReadingSlot& slot) {
    auto partition = manager->getPartition(slot.getPartitionId());
    return partition &&
           partition->impl().readLockManager.contains(slot.getContainerId(), slot.getOffset());
}

}  // namespace kestrun::testing
