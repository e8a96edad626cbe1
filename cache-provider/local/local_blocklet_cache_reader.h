#pragma once

// Reads cached blocklets of one file for one read stream. The stream hands in the run of
// locations its fetcher prepared (updateLocationInfo) and asks for byte ranges of cached
// blocklets (read); positional reads go to LocalRandomReplicaReader (randomRead).
//
// Read locks: the slot of every blocklet the stream has read stays locked until close, so
// eviction and compaction cannot punch it between two reads, also when the kernel's read-ahead
// comes back to an earlier blocklet. The reader releases a lock (and marks the location as not
// cached here, so nothing reads the slot unlocked later) when a read of its blocklet fails and at
// close. Positional reads leave the lock with the location; the fetcher's release ends it.
//
// CacheReaderOnRead keeps the container of the last blocklet open, so reads inside a blocklet,
// or of blocklets in one container, do not reopen it; the thumbnail is checked when a blocklet is
// first opened.
//
// Threads: read, updateLocationInfo and close belong to one stream and must not overlap;
// randomRead may run on several threads.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "client/blocklet_cache_io.h"

class BlockletContainer;
class LocalRandomReplicaReader;
class LocalStorageManager;

class CacheReaderOnRead {
  public:
    explicit CacheReaderOnRead(const std::shared_ptr<ReadCacheContext>& context);

    // 0, -1, or the container's failure code.
    int read(const StringPtr& blockletId, const BlockletLocationInfoPtr& location, int64_t offset,
             int64_t length, char* buffer);
    void close();

    // Containers opened so far (for tests).
    int64_t opens() const { return opens_; }
    int64_t thumbnailChecks() const { return thumbnailChecks_; }

  private:
    int fail();

    std::shared_ptr<BlockletContainer> container_;
    StringPtr lastBlockletId_;
    bool dataVerify_ = false;
    int64_t opens_ = 0;
    int64_t thumbnailChecks_ = 0;
};

class LocalBlockletCacheReader : public BlockletCacheReader {
  public:
    // Holds the read lock of one location until it is reset or destroyed.
    class ReadLockGuard {
      public:
        ReadLockGuard(std::shared_ptr<LocalStorageManager> manager,
                      BlockletLocationInfoPtr location);
        ~ReadLockGuard();
        ReadLockGuard(const ReadLockGuard&) = delete;
        ReadLockGuard& operator=(const ReadLockGuard&) = delete;
        const BlockletLocationInfoPtr& location() const { return location_; }

      private:
        std::shared_ptr<LocalStorageManager> manager_;
        BlockletLocationInfoPtr location_;
    };

    LocalBlockletCacheReader(std::shared_ptr<LocalStorageManager> storageManager,
                             std::shared_ptr<ReadCacheContext> context);
    ~LocalBlockletCacheReader() override;

    int read(int32_t index, const StringPtr& blockletId, int64_t offset, int64_t length,
             char* buffer) override;
    int randomRead(int32_t index, const StringPtr& blockletId,
                   const BlockletLocationInfoPtr& location, int64_t offset, int64_t length,
                   char* buffer) override;
    int close() override;
    void updateLocationInfo(const BlockletLocationListPtr& locations,
                            int64_t startBlocklet) override;

    const std::shared_ptr<CacheReaderOnRead>& onRead() const { return cacheReaderOnRead_; }
    const std::shared_ptr<LocalRandomReplicaReader>& randomReader() const {
        return randomReplicaReader_;
    }

  private:
    std::shared_ptr<LocalStorageManager> storageManager_;
    std::shared_ptr<ReadCacheContext> readContext_;
    std::shared_ptr<CacheReaderOnRead> cacheReaderOnRead_;
    std::shared_ptr<LocalRandomReplicaReader> randomReplicaReader_;
    BlockletLocationListPtr preReadLocations_;
    int64_t preReadStartIndex_ = -1;
    // The blocklets the stream has read, by location.
    std::unordered_map<const BlockletLocationInfo*, std::unique_ptr<ReadLockGuard>> held_;
};
