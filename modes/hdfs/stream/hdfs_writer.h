#pragma once

// HdfsWriter: streams one file straight into HDFS through the backend router's output stream
// (created, or opened for append when the write context asks for it). `write` and `directUpload`
// append to the stream, `flush` flushes it, `close` closes it and, when the metadata cache is on,
// registers the file with the namespace service under its namespace path with the size of every
// byte written since init on top of the size the file had. A close whose stream failed registers
// nothing. Each operation ends its call: processReply on success, processError otherwise.
//
// Threading: one caller at a time, on the caller's thread.

#include <memory>

class BlockletWriterFinalizeCall;
class BlockletWriterFlushCall;
class BlockletWriterWriteCall;
class HandleCtx;
class LibHdfsMain;
class LibclientWriteContext;

namespace kestrun::modes::hdfs {

class HdfsWriter {
  public:
    explicit HdfsWriter(std::shared_ptr<LibHdfsMain> root);
    ~HdfsWriter();

    // 0, or -1 with the backend's code and message in `handle`.
    int init(std::shared_ptr<LibclientWriteContext> context, std::shared_ptr<HandleCtx> handle);
    void write(const std::shared_ptr<BlockletWriterWriteCall>& call);
    void directUpload(const std::shared_ptr<BlockletWriterWriteCall>& call);
    void flush(const std::shared_ptr<BlockletWriterFlushCall>& call);
    void close(const std::shared_ptr<BlockletWriterFinalizeCall>& call);
    void cleanUp() {}

    // Bytes counted for the registered size.
    int64_t writtenBytes() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};

}  // namespace kestrun::modes::hdfs
