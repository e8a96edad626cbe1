#pragma once

// A thin wrapper over one embedded RocksDB store: keyed reads and writes, atomic batches, prefix
// and range listings, counts, manual compaction and removal, all in shared strings so that no
// RocksDB type reaches the callers except the merge operator handed to init(). Keys and values
// are opaque bytes ordered bytewise.
//
// Threads: every operation but init() and destroyDb() may run on any number of threads at once
// (the store is thread-safe); init() runs before the object is shared and destroyDb() after its
// users stopped. Failures are logged and reported through the result; listings end quietly at an
// iterator error. put, rmkey and writeBatch are timed into the "vnf_rocksdb_update" latency.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/string_ptr.h"

namespace rocksdb {
class DB;
class MergeOperator;
}  // namespace rocksdb
namespace rpc::var {
class LatencyRecorder;
}

class RocksDb {
  public:
    static constexpr uint64_t kNoLimit = ~uint64_t{0};
    static constexpr int32_t kDatabaseError = 25003;

    // Stores the settings; opens nothing.
    RocksDb(StringPtr path, const char* name, uint64_t blockCacheSize, bool serverConfig);
    RocksDb(const RocksDb&) = delete;
    RocksDb& operator=(const RocksDb&) = delete;
    // Closes an open store without removing its files.
    virtual ~RocksDb();

    // Opens (creating when missing) path/name, with the merge operator when one is given. 0, or
    // -1 after the warning "RocksDB initialize error: error code = <code>".
    int32_t init();
    int32_t init(std::shared_ptr<rocksdb::MergeOperator> mergeOperator);

    // 0 with the value (null when the key is absent), or 25003 with a null value.
    int32_t get(const StringPtr& key, StringPtr& value);
    bool exist(const StringPtr& key);
    // Appends, in key order, the pairs whose key begins with prefix until `keys` holds `limit`
    // entries; the long form starts at startKey (inclusive) when it is non-empty and sets
    // nextKey to the first matching key not returned (null when none is left).
    void list(const StringPtr& prefix, StringPtrList& keys, StringPtrList& values, uint64_t limit);
    void list(const StringPtr& prefix, StringPtrList& keys, StringPtrList& values, uint64_t limit,
              const StringPtr& startKey, StringPtr& nextKey);
    void listAll(StringPtrList& keys, StringPtrList& values);
    // Pairs with startKey <= key < endKey into the map (created when null); always true.
    bool listKeys(const StringPtr& startKey, const StringPtr& endKey, StringPtrMapPtr& map);
    // As listKeys, but a null or empty bound is no bound, and the walk stops once the map holds
    // batchSize entries: nextKey's text becomes the next key and hasMore true.
    void listKeysWithBatch(const StringPtr& startKey, const StringPtr& endKey, StringPtrMapPtr& map,
                           uint64_t batchSize, const StringPtr& nextKey, bool& hasMore);
    uint64_t count();
    uint32_t count(const StringPtr& prefix);

    bool put(const StringPtr& key, const StringPtr& value);
    bool merge(const StringPtr& key, const StringPtr& operand);
    // True when deleted or absent.
    bool rmkey(const StringPtr& key);
    // Removes [beginKey, endKey) in one write.
    bool rmKeys(const StringPtr& beginKey, const StringPtr& endKey);
    // Puts, then deletes, then merges, as one atomic write; null parts are skipped.
    bool writeBatch(const StringPtrListPtr& deletes, const StringPtrMapPtr& puts,
                    const StringPtrMapPtr& merges);
    // Flushes the memtables to table files (no effect on what reads return).
    bool flush();
    bool compaction();
    // Closes the store and removes its files; true when nothing was open.
    bool destroyDb();

    rocksdb::DB* getDb();
    const StringPtr& getFullPath() const;

    // Asked before every write (put, merge, rmkey, rmKeys, writeBatch); true makes that write
    // fail as a full disk would, without touching the store. For tests of failure handling.
    void setWriteFaultForTest(std::function<bool()> fault);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

rpc::var::LatencyRecorder& g_rocksdb_update_latency();
