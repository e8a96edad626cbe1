#pragma once

// A read lock on one container slot, granted by a cache node's local storage so that the slot is
// not freed or reused while a short-circuit reader uses it. The reader may use it for 20 minutes
// after the grant; the granting side drops it after 30. Immutable after construction.

#include <cstdint>
#include <memory>
#include <ostream>

#include "common/generated/protos_fwd.h"
#include "common/string_ptr.h"

class ReadingSlot {
  public:
    static constexpr uint64_t kExpiryMillis = 1200000;    // 20 minutes
    static constexpr uint64_t kEvictionMillis = 1800000;  // 30 minutes

    ReadingSlot(uint64_t uid, int64_t lockTime, int64_t containerId, StringPtr path,
                int64_t partitionId, int64_t offset, int64_t size);
    // From the lock message; a missing field gives 0 (no path for the path).
    explicit ReadingSlot(const kestrun::protocol::type::ReadBlockletLockProtoPtr& proto);

    // A new message with all seven fields set.
    kestrun::protocol::type::ReadBlockletLockProtoPtr toProto() const;
    // The finished buffer of toProto().
    StringPtr encode() const;

    // True when the lock was granted strictly after `startMillis` (a service start time).
    bool isValid(int64_t startMillis) const;
    // Now minus lockTime, as an unsigned number, beyond 20 / 30 minutes; a lockTime in the
    // future counts as both.
    bool expired() const;
    bool evictionTimeout() const;
    // Same path (both absent counts as the same), offset and size.
    bool equals(const ReadingSlot& other) const;

    uint64_t getUid() const { return uid; }
    int64_t getContainerId() const { return containerId; }
    const StringPtr& getPath() const { return path; }
    int64_t getPartitionId() const { return partitionId; }
    int64_t getOffset() const { return offset; }
    int64_t getSize() const { return size; }
    int64_t getLockTime() const { return lockTime; }

    // "ContainerSlotInfo [ uid 7 path /d/c1 containerId 3 offset 8388608 size 100 ]"
    friend std::ostream& operator<<(std::ostream& out, const ReadingSlot& slot);

  private:
    uint64_t uid;
    int64_t containerId;
    StringPtr path;
    int64_t partitionId;
    int64_t offset;
    int64_t size;
    int64_t lockTime;
    uint64_t expiryMillis = kExpiryMillis;
    uint64_t evictionMillis = kEvictionMillis;
};
