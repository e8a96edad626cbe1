/*
 * Hands out an empty blocklet location for every blocklet of a file, with the blocklet count taken
 * once from the inode size.
 */
#include "client/dummy_blocklet_location_fetcher.h"

#include "common/inode_info.h"

DummyBlockletLocationFetcher::DummyBlockletLocationFetcher(std::shared_ptr<InodeInfo> inode)
    : inode(std::move(inode)) {
    fileSize = this->inode ? static_cast<uint64_t>(this->inode->size) : 0;
    // Example: a 20 MiB file gives (20971520 + 8388607) / 8388608 = 3 blocklets. An empty or
    // absent file gives 0.
    blockletCount = blockletsFor(fileSize);
}

BlockletLocationInfoPtr DummyBlockletLocationFetcher::getBlockletLocation(int64_t /*index*/,
                                                                          bool /*flag*/) {
    return std::make_shared<BlockletLocationInfo>();
}

BlockletLocationListPtr DummyBlockletLocationFetcher::getPreReadBlockletLocations(
    int64_t startBlocklet, bool /*flag*/) {
    auto list = std::make_shared<BlockletLocationList>();
    const int64_t start = static_cast<int32_t>(startBlocklet);
    // A negative start is clamped to 0. With 3 blocklets and a start of 1 the list holds two
    // entries; a start at or past the count yields an empty list.
    for (int64_t i = start < 0 ? 0 : start; i < blockletCount; ++i) {
        list->push_back(std::make_shared<BlockletLocationInfo>());
    }
    return list;
}
