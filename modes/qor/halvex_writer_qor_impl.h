#pragma once

// HalvexWriterQorImpl: the object-store cache-mode backend of the blocklet writer. `init` resolves
// the file's backend URL into the write context and picks the writer: the recoverable writer when
// the context asks for flushable writes, the staged multipart writer otherwise. Every later call
// goes to that writer unchanged. It counts the open output streams of the client: one more at
// init (also when the writer's init fails), one fewer at the first cleanUp.
//
// Threading: one caller at a time; the chosen writer runs its own background uploads.

#include <memory>

#include "modes/qor/halvex_writer_impl.h"

class CacheAbstractWriter;
class LibQorMain;

class HalvexWriterQorImpl : public HalvexWriterImpl {
  public:
    explicit HalvexWriterQorImpl(std::shared_ptr<LibQorMain> main);
    ~HalvexWriterQorImpl() override;

    int init(std::shared_ptr<LibclientWriteContext> context,
             std::shared_ptr<HandleCtx> handle) override;
    void write(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void directUpload(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void flush(std::shared_ptr<BlockletWriterFlushCall> call) override;
    void close(std::shared_ptr<BlockletWriterFinalizeCall> call) override;
    void cleanUp() override;

    const std::shared_ptr<CacheAbstractWriter>& getWriter() const { return writer; }

  private:
    std::shared_ptr<LibQorMain> main;
    std::shared_ptr<CacheAbstractWriter> writer;
};
