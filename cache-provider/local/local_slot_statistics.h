#pragma once

// Slot counters of one storage partition, shared by the partition, its compaction and its access
// manager: the watermarks in bytes (fixed at construction) and the allocated slots of each
// container type, under one mutex. Used bytes count whole slots, not the bytes written in them.

#include <cstdint>
#include <mutex>

struct LocalSlotStatistics {
    static constexpr int64_t kSlotSize[3] = {8388608, 4194304, 2097152};

    LocalSlotStatistics(int64_t high, int64_t low) : highWatermark(high), lowWatermark(low) {}

    const int64_t highWatermark;
    const int64_t lowWatermark;
    int64_t usedSlots[3] = {0, 0, 0};
    std::mutex mutex;

    int64_t usedBytesLocked() const {
        return usedSlots[0] * kSlotSize[0] + usedSlots[1] * kSlotSize[1] +
               usedSlots[2] * kSlotSize[2];
    }
    int64_t usedBytes() {
        std::lock_guard<std::mutex> guard(mutex);
        return usedBytesLocked();
    }
    void add(int type, int64_t slots) {
        std::lock_guard<std::mutex> guard(mutex);
        usedSlots[type] += slots;
    }
};
