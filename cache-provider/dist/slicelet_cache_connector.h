#pragma once

// SliceletCacheConnector: the slicelet mode of the distributed cache connector, which forwards
// its sliceletRead and sliceletCache to it and hands it every node list before installing the
// list itself. It holds the connector and a SliceletReader over it; see slicelet_reader.h for
// what reads and cache runs do and how they fail.
//
// Threads: as SliceletReader.

#include <cstdint>
#include <memory>

#include "cache-provider/dist/slicelet_reader.h"

class SliceletCacheConnector {
  public:
    explicit SliceletCacheConnector(std::shared_ptr<DistCacheConnector> connector,
                                    SliceletReaderSettings settings = {});
    ~SliceletCacheConnector();

    // Sorts the list in place and installs a new ring of it; a null or empty list keeps the
    // ring.
    void updateNodes(StringPtrListPtr nodes);
    // 0 when `buffer` received exactly `length` bytes of the file at `offset`; -1 otherwise.
    int32_t read(std::shared_ptr<InodeInfo> inode, int64_t offset, int64_t length, char* buffer);
    // Caches the small files of the list on their ring owners; 0 when all of them were cached.
    int32_t cache(CacheFileListPtr files, kestrun::protocol::type::RequestHeaderProtoPtr header);

    const std::shared_ptr<SliceletReader>& getReader() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
