#pragma once

// HdfsListFilesIterator: walks the tree under one path of an HDFS-mode namespace and hands back
// its entries (files and directories, the starting directory left out) in batches, depth first.
// Each directory is listed whole, either through the HDFS listing call or by the namespace
// service (chosen at construction). A batch holds complete listings, so it may be longer than
// asked for; a failed listing returns -1, keeps what the batch gathered before it and drops that
// directory, and the walk goes on with the next call.
//
// The root must have run (or been bound to a runtime) and the header must be present. One thread
// uses an iterator at a time; each listing blocks until its call finishes.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class LibHdfsMain;

namespace kestrun::modes::hdfs {

class HdfsListFilesIterator {
  public:
    using Entry = std::shared_ptr<kestrun::protocol::type::FileletStatusProto>;
    using EntryList = std::vector<Entry>;
    using EntryListPtr = std::shared_ptr<EntryList>;
    using RequestHeaderPtr = std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>;

    HdfsListFilesIterator(std::shared_ptr<LibHdfsMain> main, StringPtr path,
                          RequestHeaderPtr header, bool fromNamespaceService);

    // True while directories remain to be listed (they may be empty).
    bool hasNext() const;
    // 0, or -1 when a listing failed. A negative size sets no limit.
    int32_t nextBatch(int32_t batchSize, EntryListPtr& batch);

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};

}  // namespace kestrun::modes::hdfs
