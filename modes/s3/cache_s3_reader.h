#pragma once

// CacheS3Reader: reads the blocklets of one open file of an S3 namespace in cache mode. It is the
// cache-mode read-ahead reader of the object-store mode (parts of a task group prefetched on the
// download pool, each waited for at most 10 seconds before the range is read directly; the
// one-worker flush pool behind a "FlushLocal" permit that copies served blocklets into the local
// cache; the 16-worker parallel random read in pieces of "vnf.cache.hdfs.parallel.block.size"
// bytes; readWithTimeout) with S3's names in its log lines, and one rule of its own: a read that
// runs past the end of the prefetched part that holds its first byte is served by a direct read
// of the whole range, and a direct read that returns fewer bytes than asked is an error. No read
// reports bytes it did not copy.
//
// A parallel random read takes a piece only when its reply holds exactly the piece's length. A
// piece size of 0 or less is refused at init (with a warning) and the default of 512 KiB is used.
//
// Threading: one thread calls init, putTaskGroup, the reads and close; parallelRandomRead may come
// from several threads.

#include <memory>

#include "modes/qor/cache_qor_download_task.h"
#include "modes/qor/cache_qor_reader.h"

namespace kestrun::modes::s3 {

// One prefetched part of an S3 file: its printed form is "S3 Read Task <id> range [o~n], key k".
using CacheS3DownloadTask = CacheQorDownloadTask;

class CacheS3Reader : public CacheQorReader {
  public:
    static Flavour flavour() { return Flavour{"s3", "S3", "S3", true, "S3"}; }

    explicit CacheS3Reader(std::shared_ptr<CacheModeReadContext> context)
        : CacheQorReader(std::move(context), flavour()) {}
};

}  // namespace kestrun::modes::s3
