#pragma once

// One container file of the local cache: a plain local file divided into equal slots, each
// holding at most one blocklet from the slot's first byte. The file has no header and no per-slot
// metadata; a freed slot is a hole that reads back as zeros. The container only carries out
// byte-range operations; which slot holds which blocklet is the cache index's business.
//
// Every operation returns 0 for success and -1 for failure and logs its own failures. Copies of a
// handle share the state. Reads, writes and hole punches are positional, so several threads may
// read through one open container; open and close are done by the owner alone.

#include <cstdint>
#include <memory>

#include "common/string_ptr.h"

class BlockletBuffer;

class BlockletContainer {
  public:
    // Slot sizes of the three container types.
    static constexpr int64_t BLOCK8M = 8388608;
    static constexpr int64_t BLOCK4M = 4194304;
    static constexpr int64_t BLOCK2M = 2097152;

    // Keeps the path and the container's slot size; does not touch the file.
    explicit BlockletContainer(StringPtr path, int64_t slotSize = BLOCK8M);

    // Opens the file (for writing: created 0600 when missing). An open container is left as it
    // is, mode included.
    int32_t open(bool writable);
    int32_t close();
    // Syncs data and metadata to disk.
    int32_t flush();
    // Reads exactly `length` bytes at the absolute `offset`.
    int32_t readBlocklet(char* buf, int64_t offset, int32_t length);
    // The same into the buffer's memory; on success the buffer's size becomes `length`. A length
    // beyond the buffer's capacity is refused.
    int32_t readBlocklet(BlockletBuffer& buf, int64_t offset, int32_t length);
    // Writes the buffer's valid bytes into slot `slotIndex` at `offsetInSlot`. A short or failed
    // write closes the container.
    int32_t writeBlocklet(const BlockletBuffer& buf, int32_t slotIndex, int64_t offsetInSlot);
    // Punches a hole: the file keeps its size and the range reads back as zeros.
    int32_t deallocate(int64_t offset, int32_t length);
    // 0 when the bytes at the slot offset equal the thumbnail (or the thumbnail is empty), -1
    // when they differ or cannot be read.
    int32_t checkThumbnail(const StringPtr& thumbnail, int64_t offset);

    bool equals(const StringPtr& path) const;
    const StringPtr& getPath() const;
    int64_t getSlotSize() const;
    bool isClosed() const;
    StringPtr toString() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};
