#pragma once

// S3CacheListFilesIterator: walks the whole tree under one directory of an S3 cache-mode
// namespace and hands back its entries (files and directories, the starting directory left out)
// in batches. It is the object-store iterator's depth-first walk (CacheListFilesIterator) with
// the S3 mode's listing calls as its listing steps: every directory is listed whole, either by
// clS3ListObjectCall (which takes the namespace service's or the store's listing) or, with
// `fromNss`, by clS3ListFileletCall at the namespace service (3010). Subdirectories are walked
// depth first, the last one found next; no directory is listed twice.
//
// A batch holds the complete listings of the directories it took, so it may be longer than
// asked for; a batch size of 0 lists nothing and a negative one sets no limit. `nextBatch` gives
// 0, or -1 when a listing failed: the batch then keeps what was gathered before, the failed
// directory is dropped and the other pending ones stay.
//
// Each listing runs on the caller's thread and waits for its call at most the service time-out
// plus 5 s. One thread uses an iterator at a time; copies share the walk.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class LibS3Main;

class S3CacheListFilesIterator {
  public:
    using Entry = std::shared_ptr<kestrun::protocol::type::FileletStatusProto>;
    using EntryList = std::vector<Entry>;
    using EntryListPtr = std::shared_ptr<EntryList>;
    using RequestHeaderPtr = std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>;

    // The root, the path and the header must be present (std::invalid_argument otherwise).
    // Lists nothing yet.
    S3CacheListFilesIterator(std::shared_ptr<LibS3Main> root, StringPtr path,
                             RequestHeaderPtr requestHeader, bool fromNss);

    // True while directories remain to be listed (they may be empty).
    bool hasNext() const;
    // Replaces `batch` with a new one; 0, or -1 when a listing failed.
    int32_t nextBatch(int32_t batchSize, EntryListPtr& batch);

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
