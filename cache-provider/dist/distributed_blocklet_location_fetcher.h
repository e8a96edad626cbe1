#pragma once

// Where each blocklet of one file can be read from the distributed cache, for one read of that
// file: by short circuit from a slot of this host's storage service (while a read lock on it is
// held), from the cache nodes holding a copy, or from the backend store. Locations are asked of
// the namespace service a window of 16 blocklets at a time, when a reader first needs a blocklet
// of the window; slots of the window's blocklets held by this host are then asked of the local
// storage service. A stale slot is renewed when its blocklet is fetched; `release` gives every
// slot back.
//
// Entries are shared with the readers and never change once published: a renewal publishes a new
// entry in place of the old one, so a reader holding an entry sees consistent fields. The table
// keeps its size for the fetcher's life; `release` and a read-ahead preparation empty or replace
// entries one by one. Every slot that leaves the table other than by renewal (an entry replaced
// by a backend location, `release`) is given back to the storage service.
//
// Threads: any. Calls that start in one window are serialised by that window's lock; the
// read-ahead walk and the replacement of later windows go through atomic loads and exchanges.
// Every remote call is bounded (the settings' waits).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client/cache_connector.h"
#include "client/lock_manager.h"
#include "common/generated/protos_fwd.h"

class DistCacheConnector;
class InodeInfo;
class ReadCacheContext;

struct DistributedBlockletLocationFetcherSettings {
    std::chrono::milliseconds nssWaitCacheMode{5000};  // namespace mode 0
    std::chrono::milliseconds nssWait{60000};          // other namespace modes
    std::chrono::milliseconds shortCircuitWait{5000};
    std::chrono::milliseconds renewWait{5000};
    std::chrono::milliseconds releaseWait{3000};
    // Wall-clock milliseconds, against which a slot's 20 minutes are counted; empty: the clock.
    std::function<int64_t()> nowMillis;
};

class DistributedBlockletLocationFetcher : public BlockletLocationFetcher {
  public:
    static constexpr int64_t kBlockletSize = 8388608;
    static constexpr int64_t kWindowSize = 16;

    DistributedBlockletLocationFetcher(std::shared_ptr<DistCacheConnector> connector,
                                       std::shared_ptr<ReadCacheContext> context,
                                       DistributedBlockletLocationFetcherSettings settings = {});

    // The blocklet's entry, preparing its window first and renewing a stale slot. Null when the
    // window could not be prepared for a compressed file outside the cache mode (the next call
    // asks again), for an index outside the file and after `release`.
    BlockletLocationInfoPtr getBlockletLocation(int64_t blockletIndex, bool preReadFlag) override;
    // The consecutive prepared entries from the index on (its window prepared first); never
    // renews. Empty for an index outside the file and after `release`.
    BlockletLocationListPtr getPreReadBlockletLocations(int64_t blockletIndex,
                                                        bool preReadFlag) override;
    // Gives back every slot held and empties the table's entries.
    void release() override;

    int64_t blockletCount() const { return blockletCount_; }
    bool shortCircuitGranted() const;

  private:
    using Entries = std::vector<BlockletLocationInfoPtr>;

    void updatePreReadBlocklets(int64_t window, bool preReadFlag);
    int32_t prepareBlockletsFromNss(int64_t start, int64_t end,
                                    std::chrono::milliseconds wait);
    // Asks for slots of the requested blocklets and sets them in `window` (entries of blocklets
    // from `start` on, not yet published).
    void prepareShortCircuitRead(
        const std::shared_ptr<std::vector<kestrun::protocol::type::ShortCircuitReadBlockletRequestProtoPtr>>&
            requests,
        int64_t start, Entries& window);
    void mockQorLocations(int64_t start, int64_t end);
    BlockletLocationInfoPtr renewIfStale(int64_t index, BlockletLocationInfoPtr entry);

    BlockletLocationInfoPtr entry(int64_t index) const;
    // Publishes `value` at `index`; a slot of the entry it replaces goes to `dropped`.
    void replace(int64_t index, BlockletLocationInfoPtr value,
                 std::vector<std::shared_ptr<ReadingSlot>>& dropped);
    void releaseSlots(const std::vector<std::shared_ptr<ReadingSlot>>& slots);
    std::shared_ptr<ExclusiveLock> windowLock(int64_t window);
    int64_t now() const;
    bool released() const;

    std::shared_ptr<DistCacheConnector> connector_;
    std::shared_ptr<ReadCacheContext> context_;
    DistributedBlockletLocationFetcherSettings settings_;
    StringPtr blobId_;
    StringPtr nsName_;
    std::shared_ptr<InodeInfo> inode_;
    int64_t fileSize_ = 0;
    int64_t blockletCount_ = 0;
    bool needThumbnail_ = false;
    StringPtr localTransferAddress_;
    LockManager lockManager_;
    Entries locations_;  // sized once; each element read and written atomically

    mutable std::mutex stateMutex_;
    bool shortCircuitGranted_ = false;
    bool released_ = false;
};
