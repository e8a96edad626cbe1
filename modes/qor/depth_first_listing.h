#pragma once

// DepthFirstListing: the walk shared by the cache-mode and HDFS-mode listing iterators. It keeps
// the directories still to list as a stack (the root first); each batch lists directories whole
// through the caller's one-level listing, stacks the subdirectories each listing names and hands
// back every entry, the root itself left out. A batch holds complete listings, so it may be longer
// than asked for; a batch size of 0 lists nothing and a negative one sets no limit.
//
// No directory is listed twice: an entry naming the listed directory itself is left out, and a
// subdirectory named again by a later listing is returned but not walked into again, so a
// listing that names a directory above it cannot send the walk round in circles. The walk keeps
// the names of the directories it has taken for that.
//
// One thread uses a walk at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class DepthFirstListing {
  public:
    using Entry = std::shared_ptr<kestrun::protocol::type::FileletStatusProto>;
    using EntryList = std::vector<Entry>;
    using EntryListPtr = std::shared_ptr<EntryList>;
    // One directory level into `entries`: 0, or non-zero when the listing failed.
    using ListOne = std::function<int(const StringPtr& dir, EntryList& entries)>;

    explicit DepthFirstListing(StringPtr root);

    // True while directories remain to be listed (they may be empty).
    bool hasNext() const { return !pendingDirs.empty(); }
    // 0, or -1 when a listing failed: the batch keeps what was gathered before it, the failed
    // directory is dropped and the other pending ones stay for the next call.
    int32_t nextBatch(int32_t batchSize, EntryListPtr& batch, const ListOne& listOne);

  private:
    std::vector<StringPtr> pendingDirs;
    // Every directory ever stacked, without a trailing slash.
    std::unordered_set<std::string> seenDirs;
};
