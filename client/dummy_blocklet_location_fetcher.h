#pragma once

// The blocklet-location fetcher of a read without any cache: every location it gives out is
// empty, so the reader takes every blocklet from the backend. It works from the file size read
// once at construction; it holds nothing and never changes, so any thread may use it.

#include <cstdint>
#include <memory>

#include "client/cache_connector.h"

class InodeInfo;

class DummyBlockletLocationFetcher : public BlockletLocationFetcher {
  public:
    static constexpr int64_t kBlockletSize = 8388608;

    // A null status counts as an empty file.
    explicit DummyBlockletLocationFetcher(std::shared_ptr<InodeInfo> inode);

    BlockletLocationInfoPtr getBlockletLocation(int64_t blockletIndex, bool flag) override;
    BlockletLocationListPtr getPreReadBlockletLocations(int64_t startBlocklet, bool flag) override;
    void release() override {}

    int64_t getBlockletCount() const { return blockletCount; }

    // Blocklets of 8 MiB that cover `size` bytes.
    static int64_t blockletsFor(uint64_t size) {
        return static_cast<int64_t>((size + kBlockletSize - 1) / kBlockletSize);
    }

  private:
    std::shared_ptr<InodeInfo> inode;
    uint64_t fileSize = 0;
    int64_t blockletCount = 0;
};
