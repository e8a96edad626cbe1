#pragma once

// One access event of a cached filelet, as the access manager queues it and the access table
// stores it, and the order in which the table hands out eviction candidates.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "common/string_ptr.h"

struct LocalAccessInfo {
    StringPtr nsName;        // namespace of the filelet; null for a read
    StringPtr fileletId;     // key of the access table
    int64_t size = 0;        // bytes the filelet takes in the partition; 0 for a read
    int64_t accessTime = 0;  // milliseconds since the epoch of the event
};
using LocalAccessInfoPtr = std::shared_ptr<LocalAccessInfo>;
using LocalAccessInfoList = std::vector<LocalAccessInfoPtr>;

// BY_CREATE_TIME orders by creation, BY_ACCESS_TIME by the latest access; both oldest first.
enum class LocalEvictionPolicy : int32_t { BY_CREATE_TIME = 0, BY_ACCESS_TIME = 1 };

// Eviction candidates: filelet id to namespace name. Every row is its own entry.
using EvictionCandidates = std::unordered_map<StringPtr, StringPtr>;
using EvictionCandidatesPtr = std::shared_ptr<EvictionCandidates>;
