/*
 * Builds a slot read lock from plain fields or from its lock message, turns it back into a message
 * or encoded bytes, and judges its age against the 20- and 30-minute limits measured from
 * lockTime.
 */
#include "client/reading_slot.h"

#include "common/generated/read_blocklet_lock_proto.h"
#include "common/kestrun_time.h"

using kestrun::protocol::type::ReadBlockletLockProto;
using kestrun::protocol::type::ReadBlockletLockProtoPtr;

ReadingSlot::ReadingSlot(uint64_t uid_, int64_t lockTime_, int64_t containerId_, StringPtr path_,
                         int64_t partitionId_, int64_t offset_, int64_t size_)
    : uid(uid_),
      containerId(containerId_),
      path(std::move(path_)),
      partitionId(partitionId_),
      offset(offset_),
      size(size_),
      lockTime(lockTime_) {}

ReadingSlot::ReadingSlot(const ReadBlockletLockProtoPtr& proto)
    : uid(proto->getSlotId()),
      containerId(proto->getContainerId()),
      path(proto->getContainerPath()),
      partitionId(proto->getPartitionId()),
      offset(proto->getOffset()),
      size(proto->getLength()),
      lockTime(proto->getLockTime()) {}

ReadBlockletLockProtoPtr ReadingSlot::toProto() const {
    auto proto = std::make_shared<ReadBlockletLockProto>();
    proto->setContainerId(containerId);
    proto->setContainerPath(path);
    // The 64-bit partitionId is cast to the message's 32-bit field.
    proto->setPartitionId(static_cast<int32_t>(partitionId));
    proto->setOffset(offset);
    proto->setLength(size);
    proto->setSlotId(uid);
    proto->setLockTime(lockTime);
    return proto;
}

StringPtr ReadingSlot::encode() const { return toProto()->encode(); }

// Strict comparison: with startMillis 1000, a lockTime of 1000 is invalid and 1001 is valid.
bool ReadingSlot::isValid(int64_t startMillis) const { return lockTime > startMillis; }

bool ReadingSlot::expired() const {
    // Strict: a lockTime of 0 is not expired at 1200000 ms and is expired at 1200001. The unsigned
    // cast turns a negative age into a huge one.
    return static_cast<uint64_t>(KestrunTime::currentTimeMillis() - lockTime) > expiryMillis;
}

bool ReadingSlot::evictionTimeout() const {
    return static_cast<uint64_t>(KestrunTime::currentTimeMillis() - lockTime) > evictionMillis;
}

bool ReadingSlot::equals(const ReadingSlot& other) const {
    const bool samePath = (!path && !other.path) || (path && other.path && *path == *other.path);
    // uid, containerId, partitionId and lockTime are ignored, so two grants for the same range
    // compare equal.
    return samePath && offset == other.offset && size == other.size;
}

std::ostream& operator<<(std::ostream& out, const ReadingSlot& slot) {
    return out << "ContainerSlotInfo [ uid " << slot.uid << " path "
               << (slot.path ? *slot.path : std::string("<null>")) << " containerId "
               << slot.containerId << " offset " << slot.offset << " size " << slot.size << " ]";
}
