/*
 * A wrapper whose updateNodes, read and cache each forward to one SliceletReader. That reader is
 * built once in the constructor, over the same DistCacheConnector and with the given settings.
 * Impl keeps the connector next to the reader, and getReader hands out the shared reader.
 */
#include "cache-provider/dist/slicelet_cache_connector.h"

class SliceletCacheConnector::Impl {
  public:
    // The connector pointer is copied into both members, so Impl and the reader share it.
    Impl(std::shared_ptr<DistCacheConnector> c, SliceletReaderSettings settings)
        : connector(c), reader(std::make_shared<SliceletReader>(c, std::move(settings))) {}

    std::shared_ptr<DistCacheConnector> connector;
    std::shared_ptr<SliceletReader> reader;
};

SliceletCacheConnector::SliceletCacheConnector(std::shared_ptr<DistCacheConnector> connector,
                                               SliceletReaderSettings settings)
    : impl(std::make_shared<Impl>(std::move(connector), std::move(settings))) {}

SliceletCacheConnector::~SliceletCacheConnector() = default;

void SliceletCacheConnector::updateNodes(StringPtrListPtr nodes) {
    impl->reader->updateNodes(std::move(nodes));
}

int32_t SliceletCacheConnector::read(std::shared_ptr<InodeInfo> inode, int64_t offset,
                                     int64_t length, char* buffer) {
    return impl->reader->read(std::move(inode), offset, length, buffer);
}

int32_t SliceletCacheConnector::cache(CacheFileListPtr files,
                                      kestrun::protocol::type::RequestHeaderProtoPtr header) {
    return impl->reader->cache(std::move(files), std::move(header));
}

// The returned reference points into Impl and is valid only while this connector lives.
const std::shared_ptr<SliceletReader>& SliceletCacheConnector::getReader() const {
    return impl->reader;
}
