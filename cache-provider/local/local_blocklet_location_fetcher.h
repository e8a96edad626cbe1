#pragma once

// Where each blocklet of one file can be read in the local cache, for one read of that file.
// Locations are prepared 16 blocklets (a group) at a time, on first demand, under a lock per
// group, and stay in a table with one entry per blocklet until `release`. A cached location
// carries a slot with a read lock taken by the storage manager; a location with no slot sends the
// reader to the backend.
//
// Read locks: whoever drops a cached location releases its lock — the reader when it moves on
// from the blocklet, this fetcher for every location it replaces (a mock to the end of the file)
// and at `release`. A location whose lock was released is no longer marked short-circuit, so
// nothing reads its slot without a lock. Releasing a lock twice does nothing.
//
// Threads: any; requests for one group are serialised, other groups run in parallel.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "client/cache_connector.h"
#include "client/lock_manager.h"

class InodeInfo;
class LocalStorageManager;
class ReadCacheContext;

class LocalBlockletLocationFetcher : public BlockletLocationFetcher {
  public:
    static constexpr int64_t kBlockletSize = 8388608;
    static constexpr int64_t kGroupSize = 16;

    LocalBlockletLocationFetcher(std::shared_ptr<LocalStorageManager> storageManager,
                                 std::shared_ptr<ReadCacheContext> context);
    ~LocalBlockletLocationFetcher() override;

    // An index outside the file, or any request after `release`, gets a backend location.
    BlockletLocationInfoPtr getBlockletLocation(int64_t blockletIndex,
                                                bool readFromBackend) override;
    // An empty list for an index outside the file or after `release`.
    BlockletLocationListPtr getPreReadBlockletLocations(int64_t blockletIndex,
                                                        bool readFromBackend) override;
    void release() override;

    int64_t blockletCount() const { return blockletCount_; }

  private:
    void updatePreReadBlocklets(int64_t group, bool readFromBackend);
    void prepareBlocklets(int64_t first, int64_t end);
    void mockQorLocations(int64_t first, int64_t end);
    BlockletLocationInfoPtr entry(int64_t index) const;
    // Puts `location` at `index`; the lock of a cached location it replaces is released.
    void replace(int64_t index, BlockletLocationInfoPtr location);
    std::shared_ptr<ExclusiveLock> groupLock(int64_t group);

    std::shared_ptr<LocalStorageManager> storageManager_;
    std::shared_ptr<ReadCacheContext> readContext_;
    StringPtr blobId_;
    std::shared_ptr<InodeInfo> inodeInfo_;
    int64_t fileSize_ = 0;
    int64_t blockletCount_ = 0;
    bool dataVerify_ = false;
    LockManager lockManager_;
    std::vector<BlockletLocationInfoPtr> locations_;  // read and replaced atomically
    std::mutex releaseMutex_;
    bool released_ = false;
};

// Releases a cached location's read lock and marks it as not cached here.
void releaseLocalLocation(LocalStorageManager& manager, const BlockletLocationInfoPtr& location);
