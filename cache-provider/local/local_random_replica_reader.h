#pragma once

// Positional reads of blocklets cached in container files on this machine. Each read opens the
// slot's container, checks the blocklet's thumbnail once per reader and blocklet (when the read
// context asks to verify data), copies the range and closes the file. A failed read returns -1
// and marks the location as not cached here; the caller reads the backend. No read lock is taken
// or released here.
//
// Threads: any number at once; the record of checked thumbnails is a set of atomic bits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/cache_connector.h"

class LocalStorageManager;
class ReadCacheContext;

class LocalRandomReplicaReader {
  public:
    LocalRandomReplicaReader(std::shared_ptr<LocalStorageManager> storageManager,
                             std::shared_ptr<ReadCacheContext> context);

    // 0 when all `length` bytes of the blocklet at `offset` reached `buffer`, -1 otherwise.
    int read(int32_t index, const StringPtr& blockletId, const BlockletLocationInfoPtr& location,
             int64_t offset, int64_t length, char* buffer);
    int close() { return 0; }

    // Bits of the checked-thumbnail set (0 when the context does not verify data).
    size_t thumbnailBits() const { return bitCount_; }
    // Number of thumbnail comparisons made (for tests).
    int64_t thumbnailChecks() const { return checks_.load(); }

  private:
    int readContainer(int32_t index, const StringPtr& blockletId, int64_t offset, int64_t length,
                      char* buffer, const BlockletLocationInfoPtr& location);
    bool checked(int32_t index) const;
    void markChecked(int32_t index);

    std::shared_ptr<ReadCacheContext> context_;
    bool dataVerify_ = false;
    size_t bitCount_ = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> thumbnailChecked_;
    std::atomic<int64_t> checks_{0};
};

// True when [offset, offset + length) lies inside the blocklet the slot holds.
bool rangeInsideSlot(const ReadingSlot& slot, int64_t offset, int64_t length);
