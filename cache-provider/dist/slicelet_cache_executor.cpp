// The batch-cache run of SliceletReader (not built yet: every run fails).

#include "cache-provider/dist/slicelet_reader_impl.h"

int32_t SliceletReader::Impl::cache(CacheFileListPtr,
                                    kestrun::protocol::type::RequestHeaderProtoPtr) {
    return -1;
}
