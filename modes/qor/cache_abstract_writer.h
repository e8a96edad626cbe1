#pragma once

// CacheAbstractWriter: the interface of the object-store cache-mode writers (the staged multipart
// writer and the recoverable writer). Every call operation completes its call exactly once, with
// processReply or processError; `init` answers 0, or -1 with the failure in the handle.
//
// The owner calls a writer from one thread at a time: init, then writes, flushes and the other
// call operations in the file's order, close, cleanUp.

#include <cstdint>
#include <memory>

#include "common/error_msg.h"
#include "common/string_ptr.h"

class BlockletWriterFinalizeCall;
class BlockletWriterFlushCall;
class BlockletWriterWriteCall;
class HandleCtx;
class LibclientWriteContext;

class CacheAbstractWriter {
  public:
    virtual ~CacheAbstractWriter() = default;

    virtual int init(std::shared_ptr<LibclientWriteContext> context,
                     std::shared_ptr<HandleCtx> handle) = 0;
    virtual void write(std::shared_ptr<BlockletWriterWriteCall> call) = 0;
    // A writer that has no such operation refuses the call (it is never left uncompleted).
    virtual void flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call);
    virtual void directUpload(std::shared_ptr<BlockletWriterWriteCall> call);
    virtual void flush(std::shared_ptr<BlockletWriterFlushCall> call) = 0;
    virtual void close(std::shared_ptr<BlockletWriterFinalizeCall> call) = 0;
    virtual void cleanUp() = 0;
};

// A writer that hands every operation, unchanged, to the implementation it was built with.
class CacheForwardingWriter : public CacheAbstractWriter {
  public:
    int init(std::shared_ptr<LibclientWriteContext> context,
             std::shared_ptr<HandleCtx> handle) override;
    void write(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void directUpload(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void flush(std::shared_ptr<BlockletWriterFlushCall> call) override;
    void close(std::shared_ptr<BlockletWriterFinalizeCall> call) override;
    void cleanUp() override;

  protected:
    explicit CacheForwardingWriter(std::shared_ptr<CacheAbstractWriter> target)
        : target(std::move(target)) {}

  private:
    std::shared_ptr<CacheAbstractWriter> target;
};
