// The S3 cache-mode blocklet reader.

#include "modes/s3/halvex_reader_s3_impl.h"

#include "modes/s3/cache_s3_reader.h"
#include "modes/s3/lib_s3_main.h"

namespace kestrun::modes::s3 {

// A null root gives the object-store reader a null runtime, and the reader's variant pairs
// CacheS3Reader's flavour with false.
HalvexReaderS3Impl::HalvexReaderS3Impl(const std::shared_ptr<LibS3Main>& root)
    : HalvexReaderQorImpl(root ? root->getLibclientMain() : nullptr,
                          Variant{CacheS3Reader::flavour(), false}) {}

}  // namespace kestrun::modes::s3
