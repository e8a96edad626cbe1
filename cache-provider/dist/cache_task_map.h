#pragma once

// The work of one blocklet caching run, grouped by cache node.
//
// CacheBlockletRange is one range of a file to cache: the file's FileletStatus as a finished
// buffer, the first byte and the length. A range given to several nodes (replicas) is one shared,
// immutable object: the nodes' workers encode their batches from it on their own threads.
//
// CacheTaskPerNode holds a node's ranges in the order they were assigned and the counters its
// worker publishes: finishCount and errorCount (work items the node reported done or failed,
// the running batch included) and failedBatches (batches the node failed or that could not be
// sent). Only the node's worker writes the counters; anyone may read them.
//
// CacheTaskMap is the node-to-task map the scan threads fill; insert takes its mutex. Once the
// scan has ended the map no longer changes and is read without the mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/string_ptr.h"

struct CacheBlockletRange {
    StringPtr filelet;  // the file's FileletStatus, finished buffer
    int64_t offset = 0;
    int64_t length = 0;
};

using CacheBlockletRangePtr = std::shared_ptr<const CacheBlockletRange>;

struct CacheTaskPerNode {
    StringPtr node;
    std::vector<CacheBlockletRangePtr> batches;
    std::atomic<int32_t> finishCount{0};
    std::atomic<int32_t> errorCount{0};
    std::atomic<int32_t> failedBatches{0};
    std::shared_ptr<std::thread> worker;
};

using CacheTaskPerNodePtr = std::shared_ptr<CacheTaskPerNode>;

class CacheTaskMap {
  public:
    // Appends `range` to the task of `node`, made on first use.
    void insert(const StringPtr& node, const CacheBlockletRangePtr& range);
    // The tasks in the map's order. Call once the map no longer changes.
    std::vector<CacheTaskPerNodePtr> tasks() const;
    size_t size() const;

  private:
    mutable std::mutex mutex;
    std::unordered_map<StringPtr, CacheTaskPerNodePtr, StringPtrKeyHash, StringPtrKeyEqual> map;
};
