// The IO-buffer kind of buffer reference, kept apart so that only this file needs the RPC layer's
// buffer header.

#include "client/memory_buffer_manager.h"
#include "rpc/iobuf.h"

// Each reference owns its own new, empty IO buffer; s is the size handed to BufferRef.
IOBufBufferRef::IOBufBufferRef(std::shared_ptr<MemoryBufferManager> m, int32_t s)
    : BufferRef(std::move(m), s), buffer(std::make_shared<rpc::IOBuf>()) {}

IOBufBufferRef::~IOBufBufferRef() { buffer.reset(); }

std::shared_ptr<IOBufBufferRef> MemoryBufferManager::allocateIOBufBuffer(int32_t size,
                                                                         int32_t timeoutSeconds) {
    // Returns null, with no reference made, when no token for the whole size is obtained within
    // timeoutSeconds.
    if (!getAllocationToken(size, timeoutSeconds)) {
        return nullptr;
    }
    return std::make_shared<IOBufBufferRef>(shared_from_this(), size);
}

std::shared_ptr<IOBufBufferRef> MemoryBufferManager::allocateIOBufBuffer(int32_t size,
                                                                         int32_t& granted,
                                                                         int32_t timeoutSeconds) {
    // The token may grant less than was asked. The reference is then sized by granted, and
    // logShrink receives both sizes.
    if (!getAllocationToken(size, granted, timeoutSeconds)) {
        return nullptr;
    }
    logShrink(size, granted);
    return std::make_shared<IOBufBufferRef>(shared_from_this(), granted);
}
