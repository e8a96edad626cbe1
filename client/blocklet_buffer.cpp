/*
 * Allocates the heap kind of blocklet buffer and keeps two process-wide atomic totals of live heap
 * buffers. The constructor adds the buffer's capacity and one to the count only when malloc
 * returned memory, and the destructor subtracts the same amounts when it frees that memory.
 */
#include "client/blocklet_buffer.h"

#include <cstdlib>

#include "common/kestrun_log_message.h"

std::atomic<int64_t> gMallocBlockletBufferMemotyTotalSize{0};
std::atomic<int32_t> gMallocBlockletBufferMemotyTotalCount{0};

MallocBlockletBuffer::MallocBlockletBuffer(int64_t initialSize, int64_t initialCapacity) {
    bufferKind = kKindMalloc;
    size = initialSize;
    capacity = initialCapacity;
    reserved = 0;
    // A capacity of zero or less allocates nothing and leaves data null, as a failed malloc does.
    data =
        capacity > 0 ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity))) : nullptr;
    if (data != nullptr) {
        gMallocBlockletBufferMemotyTotalSize.fetch_add(capacity);
        gMallocBlockletBufferMemotyTotalCount.fetch_add(1);
    }
    KVLOG(99) << "Malloc a new blocklet " << capacity << " at "
              << reinterpret_cast<uintptr_t>(data);
}

MallocBlockletBuffer::~MallocBlockletBuffer() {
    if (data != nullptr) {
        KVLOG(99) << "Free a blocklet at " << reinterpret_cast<uintptr_t>(data);
        std::free(data);
        data = nullptr;
        // Subtracts the capacity as it is now, so the totals stay right only while capacity is
        // left as constructed.
        gMallocBlockletBufferMemotyTotalSize.fetch_sub(capacity);
        gMallocBlockletBufferMemotyTotalCount.fetch_sub(1);
    }
}

int64_t MallocBlockletBuffer::getMemoryTotalSize() { return gMallocBlockletBufferMemotyTotalSize; }

int32_t MallocBlockletBuffer::getMemoryTotalCount() {
    return gMallocBlockletBufferMemotyTotalCount;
}
