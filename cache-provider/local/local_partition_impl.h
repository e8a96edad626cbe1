#pragma once

// The inside of a storage partition, shared by the files that implement it: layout and start-up,
// blocklet operations, eviction and redundant replicas, compaction, diagnosis. Not a public
// header: only the partition's own sources and its tests include it.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "cache-provider/local/local_blocklet_access_manager.h"
#include "cache-provider/local/local_read_lock_manager.h"
#include "cache-provider/local/local_slot_statistics.h"
#include "cache-provider/local/local_storage_partition_manager.h"
#include "client/lock_manager.h"
#include "client/mc_thread_pool.h"
#include "common/generated/blocklet_index_info_proto.h"
#include "common/rocksdb/rocks_db.h"

class LocalBlockletCompactor;

class LocalStoragePartitionManager::Impl {
  public:
    using BlockletIndexList = std::vector<kestrun::protocol::type::BlockletIndexInfoProtoPtr>;
    using BlockletIndexListPtr = std::shared_ptr<BlockletIndexList>;
    using ContainerLockMap = std::map<int64_t, std::shared_ptr<GuardTryLock>>;

    static constexpr int64_t kBlockletNumPerContainer[3] = {16, 32, 64};
    static constexpr int64_t kSparseSlots[3] = {2, 4, 8};
    static constexpr int64_t kMaxBlockletsPerContainer = 63;
    static constexpr uint64_t kPageSize = 1000;

    // Candidates of one container type for compaction: blocklet id to its only container.
    struct CandidateMap {
        std::mutex mutex;
        std::unordered_map<StringPtr, uint64_t, StringPtrKeyHash, StringPtrKeyEqual> map;
    };

    class PartitionEvictionManager : public MCThreadPool<long> {
      public:
        explicit PartitionEvictionManager(Impl* owner);
        void process(long value) override;

      private:
        Impl* owner_;
    };

    Impl(StringPtr dataDir, int64_t capacity, double high, double low, int64_t dirIndex,
         PartitionTuning tuning);
    ~Impl();

    // Layout and life (local_partition_layout.cpp).
    int32_t init();
    int32_t initForMaintainence();
    bool initDirectories();
    int32_t openIndex();
    int32_t loadPartitionId();
    void start();
    void stop();
    void destroy();
    void setPartitionId(int64_t id);
    int64_t newContainerId();
    StringPtr getFullPath(int64_t containerId) const;
    static StringPtr getContainerIdKey(int64_t containerId);
    static StringPtr getBlockletIdKey(const StringPtr& blockletId);
    int64_t usedBytes() { return slotStatistics->usedBytes(); }
    void timerLoop();
    void removeStrayFiles();

    // Blocklets (local_partition_blocklets.cpp).
    int32_t registerBlocklets(const StringPtr& nsName,
                              const kestrun::protocol::type::BlockletRegisterInfosProtoPtr& infos);
    std::shared_ptr<ReadingSlot> getBlockletIndexing(const StringPtr& blockletId,
                                                     StringPtr* thumbnail);
    bool existBlocklet(const StringPtr& blockletId);
    void updateBlockletState(const StringPtr& blockletId,
                             kestrun::protocol::type::BlockletState state);
    BlockletIndexListPtr parseBlockletIndex(const StringPtr& key, const StringPtr& value);
    // The entries under the key: null when absent, unreadable or broken (a broken value is
    // removed).
    BlockletIndexListPtr readBlockletIndex(const StringPtr& key);
    // The index keys and values of one filelet's blocklets. Keys of a filelet whose id extends
    // this one ("f-1" of "f": "LB_f-1-0") share the prefix and are left out.
    void listFileletKeys(const StringPtr& fileletId, StringPtrList& keys, StringPtrList& values);
    // Walks every index key with the prefix in pages of kPageSize, handing each page to `page`.
    void forEachIndexPage(
        const char* prefix,
        const std::function<void(const StringPtrList& keys, const StringPtrList& values)>& page);
    std::shared_ptr<GuardTryLock> acquireContainerLock(int64_t containerId);
    int32_t deallocateContainerSlots(int64_t containerId, const std::vector<int32_t>& slots);
    int32_t deallocateContainerSlot(int64_t containerId, int32_t slot);
    std::shared_ptr<ExclusiveLock> fileletLock(const StringPtr& fileletId);

    // Eviction and redundant replicas (local_partition_eviction.cpp).
    void tick();
    void evictionPass(bool verbose);
    int32_t deleteFilelet(const StringPtr& fileletId, StringPtr& nsName);
    void removeRedundantReplicas(const StringPtr& blockletId);
    void queueRedundantReplica(const StringPtr& blockletId);
    void clearKnownRedundantReplica();
    void scanRedundantReplica();
    void sweepUnreferencedSlots();

    // Compaction (local_partition_compaction.cpp).
    void compaction();
    void scanForCompaction();
    void compactForType(int type, std::vector<std::pair<StringPtr, uint64_t>>& pairs);
    std::shared_ptr<LocalBlockletCompactor> singleCompact(
        int type, std::vector<std::pair<StringPtr, uint64_t>>& pairs, ContainerLockMap& locks);
    void updateCompactResult(const std::shared_ptr<LocalBlockletCompactor>& compactor);

    // Diagnosis (local_partition_diagnosis.cpp).
    void toJson(JsonData& json);
    void accessDiagnosis();

    StringPtr dataDir;
    StringPtr tmpDir;
    int64_t capacity;
    double watermarkHighRatio;
    double watermarkLowRatio;
    std::atomic<int64_t> partitionId{-1};
    std::shared_ptr<RocksDb> indexDb;
    std::mutex containerIdMutex;
    std::mutex diagnosisMutex;
    std::atomic<bool> diagnosisPending{true};
    bool sweepPending = true;
    std::shared_ptr<LocalSlotStatistics> slotStatistics;
    LockManager fileletLocks;
    LockManager containerLocks;
    LocalReadLockManager readLockManager;
    std::shared_ptr<LocalBlockletAccessManager> accessManager;

    // The maintenance timer: one thread that runs a tick every tuning.tickPeriod until stopped.
    std::mutex timerMutex;
    std::condition_variable timerCond;
    bool timerStopping = false;
    std::thread timerThread;

    int32_t scanPeriod = 300;
    bool compactionEnable;
    int32_t compactionPeriod = 60;
    int32_t compactionThreshold;
    int32_t scanTicks = 0;
    std::mutex redundantMutex;
    std::deque<StringPtr> knownRedundantReplicas;
    int32_t compactionTicks;
    int32_t runsSinceScan = -1;
    std::shared_ptr<PartitionEvictionManager> evictionManager;
    int64_t dirIndex;
    CandidateMap singleBlockletContainers[3];
    std::string logPrefix;
    PartitionTuning tuning;
    bool started = false;
};

// The slot size of a container type, or 0 for a value that is not a type.
int64_t slotSizeOf(int type);
// The container type of a record field as an index 0..2, or -1 when it is not a type.
int typeIndexOf(kestrun::protocol::type::ContainerType type);
const char* typeNameOf(int type);
