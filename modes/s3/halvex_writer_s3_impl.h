#pragma once

// HalvexWriterS3Impl: the S3 cache-mode backend of the blocklet writer, one per file the S3
// binding opens for writing. `init` maps the file's path to its backend URL, stores the URL's text
// in the write context and makes the one S3CacheCommonWriter that serves every later call; a path
// that maps to no URL fails init (the writer reports it in the handle) and stores nothing. It
// counts the open output streams: one more once the context is a cache write context (also when
// the writer's init then fails), one fewer at the first cleanUp. A call that reaches it without a
// writer is refused with 23005.
//
// Threading: one caller at a time; the writer runs its own background uploads.

#include <memory>

#include "modes/qor/halvex_writer_impl.h"

class LibS3Main;

namespace kestrun::modes::s3 {

class S3CacheCommonWriter;

class HalvexWriterS3Impl : public HalvexWriterImpl {
  public:
    explicit HalvexWriterS3Impl(std::shared_ptr<LibS3Main> root);
    ~HalvexWriterS3Impl() override;

    int init(std::shared_ptr<LibclientWriteContext> context,
             std::shared_ptr<HandleCtx> handle) override;
    void write(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void directUpload(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void flush(std::shared_ptr<BlockletWriterFlushCall> call) override;
    void close(std::shared_ptr<BlockletWriterFinalizeCall> call) override;
    void cleanUp() override;

    const std::shared_ptr<S3CacheCommonWriter>& getWriter() const { return writer; }

  private:
    std::shared_ptr<LibS3Main> root;
    std::shared_ptr<S3CacheCommonWriter> writer;
};

}  // namespace kestrun::modes::s3
