#pragma once

// HalvexWriterImpl: the base of the blocklet-writer backends. The native blocklet writer and the
// Java writer objects build the backend that the namespace's URI asks for, call init once, hand it
// the file's writes, flushes and close as call objects, and call cleanUp at the end.

#include <memory>

class BlockletWriterFinalizeCall;
class BlockletWriterFlushCall;
class BlockletWriterWriteCall;
class HandleCtx;
class LibclientWriteContext;

class HalvexWriterImpl {
  public:
    virtual ~HalvexWriterImpl() = default;
    virtual int init(std::shared_ptr<LibclientWriteContext> context,
                     std::shared_ptr<HandleCtx> handle) = 0;
    virtual void write(std::shared_ptr<BlockletWriterWriteCall> call) = 0;
    virtual void flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call) = 0;
    virtual void directUpload(std::shared_ptr<BlockletWriterWriteCall> call) = 0;
    virtual void flush(std::shared_ptr<BlockletWriterFlushCall> call) = 0;
    virtual void close(std::shared_ptr<BlockletWriterFinalizeCall> call) = 0;
    virtual void cleanUp() = 0;
};
