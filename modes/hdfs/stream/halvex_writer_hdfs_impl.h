#pragma once

// HalvexWriterHdfsImpl: the HDFS-mode backend of the blocklet writer. It resolves the file's
// backend URL and hands every operation to HdfsWriter. A path that maps to no URL, or to one that
// is not an hdfs URL, is refused at init; calls on an adapter without a writer are refused too.

#include <memory>

#include "modes/qor/halvex_writer_impl.h"

class LibHdfsMain;

namespace kestrun::modes::hdfs {

class HdfsWriter;

class HalvexWriterHdfsImpl : public HalvexWriterImpl {
  public:
    explicit HalvexWriterHdfsImpl(std::shared_ptr<LibHdfsMain> root);
    ~HalvexWriterHdfsImpl() override;

    // 0, or -1 (with a message in `handle` when the URL is missing or not an hdfs one).
    int init(std::shared_ptr<LibclientWriteContext> context,
             std::shared_ptr<HandleCtx> handle) override;
    void write(std::shared_ptr<BlockletWriterWriteCall> call) override;
    // HDFS files have no multipart upload: nothing to do.
    void flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall>) override {}
    void directUpload(std::shared_ptr<BlockletWriterWriteCall> call) override;
    void flush(std::shared_ptr<BlockletWriterFlushCall> call) override;
    void close(std::shared_ptr<BlockletWriterFinalizeCall> call) override;
    void cleanUp() override;

    std::shared_ptr<HdfsWriter> getWriter() const { return writer; }

  private:
    std::shared_ptr<LibHdfsMain> root;
    std::shared_ptr<HdfsWriter> writer;
    bool counted = false;
};

}  // namespace kestrun::modes::hdfs
