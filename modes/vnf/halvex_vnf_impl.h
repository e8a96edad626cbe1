#pragma once

// The block-mode SDK stream reader and writer: what the native blocklet reader and writer and the
// Java binding hold for a file of a block-mode namespace. Each builds, at `init`, the chain of
// block-mode links for the file of its context (the common reader or writer, under a decrypting
// or encrypting link when the file has a crypto policy) and passes every later operation to the
// head of that chain. They count the open streams of the runtime's metrics service: one at
// `init` (also when the chain's init fails), one fewer at the reader's `close` or the writer's
// `cleanUp`.
//
// Calls made with no chain (before `init`, after the reader's `close` or the writer's
// `cleanUp`) are completed with 24008 instead of being passed on.
//
// Threading: one caller at a time, as for the chain's links.

#include <memory>

#include "client/halvex_reader_impl.h"
#include "modes/qor/halvex_writer_impl.h"

class BlockAbstractReader;
class BlockAbstractWriter;
class LibVnfMain;

class HalvexReaderVnfImpl : public HalvexReaderImpl {
  public:
    explicit HalvexReaderVnfImpl(std::shared_ptr<LibVnfMain> root);
    ~HalvexReaderVnfImpl() override;

    int init(std::shared_ptr<LibclientReadContext> context, HandleCtxPtr handle) override;
    void randomRead(const std::shared_ptr<BlockletReaderReadCall>& call) override;
    void read(const std::shared_ptr<BlockletReaderReadCall>& call) override;
    void close() override;

    const std::shared_ptr<BlockAbstractReader>& chain() const { return blockReader; }

  private:
    std::shared_ptr<LibVnfMain> libVnfMain;
    std::shared_ptr<BlockAbstractReader> blockReader;
};

class HalvexWriterVnfImpl : public HalvexWriterImpl {
  public:
    explicit HalvexWriterVnfImpl(std::shared_ptr<LibVnfMain> root);
    ~HalvexWriterVnfImpl() override;

    int init(std::shared_ptr<LibclientWriteContext> context,
             std::shared_ptr<HandleCtx> handle) override;
    void write(std::shared_ptr<BlockletWriterWriteCall> call) override;
    // Block mode has no multipart or direct uploads: both leave the call untouched.
    void flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> /*call*/) override {}
    void directUpload(std::shared_ptr<BlockletWriterWriteCall> /*call*/) override {}
    void flush(std::shared_ptr<BlockletWriterFlushCall> call) override;
    void close(std::shared_ptr<BlockletWriterFinalizeCall> call) override;
    void cleanUp() override;

    const std::shared_ptr<BlockAbstractWriter>& chain() const { return blockWriter; }

  private:
    std::shared_ptr<LibVnfMain> libVnfMain;
    std::shared_ptr<BlockAbstractWriter> blockWriter;
};
