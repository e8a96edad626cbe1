#pragma once

// HalvexReaderHdfsImpl: the HDFS-mode backend of the blocklet reader, for one open file. It routes
// reads as the object-store cache-mode reader does (slicelet copies of small files and of the hot
// ranges of columnar files, cached blocklets through the cache reader, the rest from the store),
// reading HDFS through HdfsReader. The location window does not announce its blocklets to the
// read-ahead reader: parts are prefetched only after a cache read failed, and sequential reads
// until then are direct reads.
//
// Threading: one caller at a time per reader.

#include <memory>

#include "modes/qor/halvex_reader_qor_impl.h"

class LibHdfsMain;

namespace kestrun::modes::hdfs {

class HalvexReaderHdfsImpl : public HalvexReaderQorImpl {
  public:
    explicit HalvexReaderHdfsImpl(const std::shared_ptr<LibHdfsMain>& root);
};

}  // namespace kestrun::modes::hdfs
