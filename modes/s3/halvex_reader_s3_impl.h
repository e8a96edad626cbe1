#pragma once

// HalvexReaderS3Impl: the S3 cache-mode backend of the blocklet reader, one per open file. It
// routes reads as the object-store reader does: small files (1 MiB or less) and the heads, tails
// and index blocks of columnar files (".orc", ".parquet", paths holding "warehouse") from the
// slicelet cache when the data cache and its slicelet cache are on; cached blocklets through the
// cache reader; the rest from S3 through CacheS3Reader. Sequential reads take pieces of exactly
// the granted buffer size (shorter only where the file ends) at multiples of that size within
// their 8 MiB blocklet; anything else is answered 23000.
//
// Unlike the object-store reader, preparing a location window starts no downloads: parts are
// prefetched only after a cached blocklet failed to read (for that blocklet from the failed
// offset, and the later prepared blocklets that are not cached), and every other S3 read is a
// direct read of the piece asked for.
//
// Every read ends its call: processReply (the buffer holds every byte asked for) or
// processError. Threading: one caller at a time per reader.

#include <memory>

#include "modes/qor/halvex_reader_qor_impl.h"

class LibS3Main;

namespace kestrun::modes::s3 {

class HalvexReaderS3Impl : public HalvexReaderQorImpl {
  public:
    explicit HalvexReaderS3Impl(const std::shared_ptr<LibS3Main>& root);
};

}  // namespace kestrun::modes::s3
