#pragma once

// BlockAbstractWriter: the links of a block-mode file's writer chain (the common blocklet writer
// and the encrypting writer above it). `init` once (0, or -1 with code -1 and a message on the
// handle), then `write` and `flush` any number of times, `close` once, `cleanUp` last (also
// after a failed `init`). Writes, flushes and closes report only through their call, which they
// complete exactly once. One caller thread at a time.

#include <memory>

class BlockletWriterFinalizeCall;
class BlockletWriterFlushCall;
class BlockletWriterWriteCall;
class HandleCtx;
class LibclientWriteContext;

class BlockAbstractWriter {
  public:
    virtual ~BlockAbstractWriter() = default;
    virtual int init(const std::shared_ptr<LibclientWriteContext>& context,
                     const std::shared_ptr<HandleCtx>& handle) = 0;
    virtual void write(const std::shared_ptr<BlockletWriterWriteCall>& call) = 0;
    virtual void flush(const std::shared_ptr<BlockletWriterFlushCall>& call) = 0;
    virtual void close(const std::shared_ptr<BlockletWriterFinalizeCall>& call) = 0;
    virtual void cleanUp() = 0;
};
