#pragma once

// The single entry to the local cache's storage on this machine: one storage partition per
// configured data directory, placed on a consistent-hash ring, and the routing of every request
// to the partition that owns the blocklet (runs of 16 blocklets of a filelet share one), the
// written file or the read lock. It stores nothing itself besides a blacklist of directories
// that getWriteDir does not hand out.
//
// A process has at most one, made by getOrCreateStorageManager and ended by shutdown. The
// process slot holds it in shared ownership: shutdown stops it and empties the slot, and the
// manager goes away with the last holder. The tables and the ring are fixed before the manager
// is published and read without locks; the blacklist has its own mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cache-provider/local/local_storage_settings.h"
#include "common/generated/message_enums.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class JsonData;
class ReadingSlot;
class LocalStoragePartitionManager;

class LocalStorageManager {
  public:
    static constexpr int64_t kMinAvailable = 134217728;  // 128 MiB

    static std::shared_ptr<LocalStorageManager> getOrCreateStorageManager(
        const std::shared_ptr<LocalStorageSettings>& settings);
    static void shutdown();

    explicit LocalStorageManager(std::shared_ptr<LocalStorageSettings> settings);
    virtual ~LocalStorageManager();
    virtual void start();
    virtual void stop();

    // 0, or -1 when a directory was left out.
    int32_t init();

    // The temporary directory of the key's partition, or null (no partition, blacklisted,
    // 128 MiB or less below its watermark, or under 128 MiB free on its file system).
    StringPtr getWriteDir(const StringPtr& key);
    // The partition id (0 or more), or -1.
    int64_t registerBlocklets(const StringPtr& nsName,
                              const kestrun::protocol::type::BlockletRegisterInfosProtoPtr& infos);
    std::shared_ptr<ReadingSlot> getBlockletIndexing(const StringPtr& blockletId, int32_t unused);
    std::shared_ptr<ReadingSlot> getBlockletIndexing(const StringPtr& blockletId, int32_t unused,
                                                     StringPtr& thumbnail);
    bool existBlocklet(const StringPtr& blockletId);
    int32_t deleteBlocklet(const StringPtr& blockletId, int32_t unused);
    void releaseReadLock(const std::shared_ptr<ReadingSlot>& slot);
    void addBlacklistPath(const StringPtr& path);
    void removeBlacklistPath(const StringPtr& path);

    // Maintenance and diagnosis.
    int32_t initForMaintainence();
    void toJson(JsonData& json);
    StringPtr toString();
    int64_t getTotalUsedCapacity();
    std::shared_ptr<std::vector<kestrun::protocol::type::BlockletInnerStatusProtoPtr>>
    getBlockletsInnerStatus(const StringPtr& fileletId);
    kestrun::protocol::type::StsContainerStatusReplyProtoPtr getContainerInnerStatus(
        const StringPtr& dataDir, int64_t containerId);
    void accessDiagnosis(const StringPtr& dataDir);
    void updateBlockletState(const StringPtr& blockletId,
                             kestrun::protocol::type::BlockletState state, int64_t partitionId);
    void analyzeEviction();
    void fixAccess();
    void fixSlots();
    void destroy();

    // The data directory a blocklet id is placed on (empty without partitions).
    std::string getPartitionDir(const StringPtr& blockletId);
    std::shared_ptr<LocalStoragePartitionManager> getPartition(int64_t partitionId);
    std::vector<std::shared_ptr<LocalStoragePartitionManager>> getPartitions();

    class Impl;

  private:
    static std::shared_ptr<LocalStorageManager> _localStorageManager;
    static std::mutex _instanceMtx;
    std::shared_ptr<Impl> impl_;
};
