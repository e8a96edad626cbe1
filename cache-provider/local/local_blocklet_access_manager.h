#pragma once

// Access tracking of one storage partition. Registrations, reads, repairs and deletions of
// filelets only queue a record; the queue reaches the partition's access table in batches when
// the eviction check runs and when the manager stops. The check compares the bytes of allocated
// slots with the high watermark and, when space is short, asks the table for the least recently
// read filelets that free the bytes above the low watermark.
//
// Creates, repairs and deletions share one ordered queue, applied in the order they were made,
// so a filelet deleted and registered again before a flush keeps its row. Reads collapse per
// filelet into the time of the latest read and are applied after the queue. Threads: producers
// on any thread; flushes are serialised.

#include <cstdint>
#include <memory>

#include "cache-provider/local/local_access_info.h"
#include "common/string_ptr.h"

struct LocalSlotStatistics;

class LocalBlockletAccessManager {
  public:
    static constexpr int64_t kHeadroom = 134217728;  // 128 MiB

    LocalBlockletAccessManager(int64_t partitionId, StringPtr path,
                               std::shared_ptr<LocalSlotStatistics> slotStatistics);
    virtual ~LocalBlockletAccessManager();
    virtual void start();
    virtual void stop();

    bool init();
    bool destroy();
    void setPartitionId(int64_t partitionId);

    void createFilelet(const StringPtr& nsName, const StringPtr& fileletId, int64_t size);
    void updateAccess(const StringPtr& fileletId);
    void fixAccessInfo(const StringPtr& nsName, const StringPtr& fileletId, int64_t size);
    void deleteFilelet(const StringPtr& fileletId);
    // Asks the table directly (queued records are not seen). Throws on an SQL error.
    void getAccessInfo(const StringPtr& fileletId, bool& exists, int64_t& createTime);

    // Flushes, then decides; an empty map when no eviction is due. Never null.
    EvictionCandidatesPtr getEvictionBlocklets();
    // Writes every queued record to the table.
    void flushAccess();

    StringPtr getLastEvictionTime();
    int32_t getEvictionCount();
    const std::string& getLogPrefix() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
