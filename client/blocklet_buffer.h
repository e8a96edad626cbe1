#pragma once

// An in-memory blocklet: a pointer, a capacity and a count of valid bytes. MallocBlockletBuffer is
// the heap kind; its live buffers are counted in two process-wide totals.

#include <atomic>
#include <cstdint>

class BlockletBuffer {
  public:
    // Kinds: where the memory comes from.
    static constexpr int32_t kKindStaging = 1;  // a heap buffer held for staging by its owner
    static constexpr int32_t kKindProxy = 2;    // a view on memory owned by another object
    static constexpr int32_t kKindMalloc = 3;   // a heap buffer as constructed

    BlockletBuffer() = default;
    BlockletBuffer(const BlockletBuffer&) = delete;
    BlockletBuffer& operator=(const BlockletBuffer&) = delete;
    virtual ~BlockletBuffer() = default;

    int32_t bufferKind = 0;
    uint8_t* data = nullptr;
    int64_t capacity = 0;
    int64_t reserved = 0;
    int64_t size = 0;  // bytes of data that hold blocklet content, at most capacity
};

class MallocBlockletBuffer : public BlockletBuffer {
  public:
    // Allocates `capacity` bytes. When the allocation fails `data` stays null and the totals are
    // unchanged; the caller checks `data`.
    MallocBlockletBuffer(int64_t size, int64_t capacity);
    ~MallocBlockletBuffer() override;

    static int64_t getMemoryTotalSize();
    static int32_t getMemoryTotalCount();
};

// Sum of the capacities of all live heap buffers whose allocation succeeded, and their number.
extern std::atomic<int64_t> gMallocBlockletBufferMemotyTotalSize;
extern std::atomic<int32_t> gMallocBlockletBufferMemotyTotalCount;
