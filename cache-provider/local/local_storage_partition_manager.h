#pragma once

// One storage partition of the local cache: the cached blocklets of one data directory, kept in
// slotted container files under D/subdir<i>/subdir<j>, indexed in a RocksDB store D/localpart,
// with an access table for eviction, in-memory read locks, one eviction worker and one
// maintenance timer (diagnosis, redundant replicas, compaction, eviction once a minute).
//
// On-disk names, keys and records are fixed: "L_PARTITION_ID", "MAX_CONTAINER_ID", "LC_<id>"
// (BlockletContainerInfo) and "LB_<blocklet id>" (BlockletIndexInfoList). Directories are made
// 0700 and files 0600; an existing data directory owned by another user or writable by others
// is refused. Start-up leaves the index, the counters and the files consistent after a crash.
//
// Threads: blocklet operations from any thread; per filelet they are serialised by the filelet
// lock (waited for), per container by the container lock (only ever tried). Results: 0 success,
// -1 failure; lookups give null for "not found".

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/generated/message_enums.h"
#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class JsonData;
class ReadingSlot;

// Knobs of the maintenance work; the defaults are the production values.
struct PartitionTuning {
    bool compactionEnable = true;
    int32_t compactionThreshold = 1000;
    // False: start() runs no timer thread; the owner drives ticks through runTick().
    bool startTimer = true;
    // Time between two ticks of the timer.
    std::chrono::milliseconds tickPeriod = std::chrono::minutes(1);
};

class LocalStoragePartitionManager {
  public:
    class Impl;

    LocalStoragePartitionManager(StringPtr dataDir, int64_t capacity, double watermarkHigh,
                                 double watermarkLow, int64_t dirIndex,
                                 PartitionTuning tuning = PartitionTuning());
    virtual ~LocalStoragePartitionManager();
    virtual void start();
    virtual void stop();

    int32_t init();
    int32_t initForMaintainence();
    void destroy();
    void setPartitionId(int64_t id);
    int64_t getPartitionId();
    StringPtr getPath();
    StringPtr getTmpPath();
    int64_t getCapacity();
    double getWatermarkHigh();
    double getWatermarkLow();
    int64_t getUsedCapacity();
    int64_t getMaxCapacity();
    int64_t getAvailableCapacity();
    void fixAccess() {}
    void fixSlots() {}
    void analyzeEviction();

    int32_t registerBlocklets(const StringPtr& nsName,
                              const kestrun::protocol::type::BlockletRegisterInfosProtoPtr& infos);
    std::shared_ptr<ReadingSlot> getBlockletIndexing(const StringPtr& blockletId);
    std::shared_ptr<ReadingSlot> getBlockletIndexing(const StringPtr& blockletId,
                                                     StringPtr& thumbnail);
    bool existBlocklet(const StringPtr& blockletId);
    void updateBlockletState(const StringPtr& blockletId,
                             kestrun::protocol::type::BlockletState state);
    int32_t deleteBlocklet(const StringPtr& blockletId);
    // Number of index keys removed, or -1 when refused (read lock, busy container) or failed.
    int32_t deleteFilelet(const StringPtr& fileletId, StringPtr& nsName);
    void releaseReadLock(const std::shared_ptr<ReadingSlot>& slot);

    void toJson(JsonData& json);
    kestrun::protocol::type::StsContainerStatusReplyProtoPtr getContainerInnerStatus(
        int64_t containerId);
    void accessDiagnosis();
    void getBlockletsInnerStatus(
        const StringPtr& fileletId,
        std::vector<kestrun::protocol::type::BlockletInnerStatusProtoPtr>& out);

    // Runs one maintenance tick on the calling thread (the timer's work, eviction included).
    void runTick();
    Impl& impl();

  private:
    std::shared_ptr<Impl> impl_;
};
