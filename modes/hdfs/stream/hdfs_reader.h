#pragma once

// HdfsReader: reads the blocklets of one open file of an HDFS namespace in cache mode. It is the
// cache-mode read-ahead reader (parts prefetched on the download pool, the flush-local and
// random-read pools, the 10-second part wait and the buffer quota) with HDFS's names in its log
// lines, and one rule of its own: a prefetched part that holds fewer bytes than a read needs is
// replaced by a direct read of the range, and a short direct read is an error. No read reports
// bytes it did not copy.
//
// Threading: as CacheQorReader: one thread calls init, putTaskGroup, the reads and close.

#include <memory>

#include "modes/qor/cache_qor_download_task.h"
#include "modes/qor/cache_qor_reader.h"

namespace kestrun::modes::hdfs {

// One prefetched part of an HDFS file.
using HdfsDownloadTask = CacheQorDownloadTask;

class HdfsReader : public CacheQorReader {
  public:
    static Flavour flavour() { return Flavour{"hdfs", "Hdfs", "HDFS", true}; }

    explicit HdfsReader(std::shared_ptr<CacheModeReadContext> context)
        : CacheQorReader(std::move(context), flavour()) {}
};

}  // namespace kestrun::modes::hdfs
