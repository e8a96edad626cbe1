/*
 * Groups caching ranges by node. insert, tasks and size all take the same mutex.
 */
#include "cache-provider/dist/cache_task_map.h"

void CacheTaskMap::insert(const StringPtr& node, const CacheBlockletRangePtr& range) {
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] inserts a null pointer for a new node, and the next lines replace it with a fresh
    // task.
    CacheTaskPerNodePtr& task = map[node];
    if (!task) {
        task = std::make_shared<CacheTaskPerNode>();
    }
    task->node = node;
    // Ranges keep their insertion order per node.
    task->batches.push_back(range);
}

std::vector<CacheTaskPerNodePtr> CacheTaskMap::tasks() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<CacheTaskPerNodePtr> out;
    out.reserve(map.size());
    for (const auto& [node, task] : map) {
        out.push_back(task);
    }
    return out;
}

size_t CacheTaskMap::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return map.size();
}
