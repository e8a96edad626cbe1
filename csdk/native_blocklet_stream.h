#pragma once

// NativeBlockletReader and NativeBlockletWriter: the stream objects a mount client gives the FUSE
// layer for an open file. Each picks once, at `init`, the SDK stream that serves the file (for a
// cache-mode context the object-store or HDFS stream chosen from the backend URI of the path or of
// its namespace), then forwards every stream call to it unchanged. They do no I/O, buffering or
// retrying of their own and take no lock: one file handle's calls come one at a time.
//
// A stream call on an object without an SDK stream (before init, after a refused init, after a
// reader's close) is completed at once with kNoStreamCode.

#include <atomic>
#include <cstdint>
#include <memory>

class BlockletReaderReadCall;
class BlockletWriterFinalizeCall;
class BlockletWriterFlushCall;
class BlockletWriterWriteCall;
class HandleCtx;
class InodeInfo;
class LibclientMain;
class LibclientReadContext;
class LibclientWriteContext;

class NativeBlockletReader {
  public:
    static constexpr int32_t kDefaultBufferSize = 1048576;
    static constexpr int32_t kNoStreamCode = 23005;

    explicit NativeBlockletReader(std::shared_ptr<LibclientMain> main);
    ~NativeBlockletReader();
    NativeBlockletReader(const NativeBlockletReader&) = delete;
    NativeBlockletReader& operator=(const NativeBlockletReader&) = delete;

    // 0 on success, -1 when this object refuses the context, else the SDK reader's own result.
    int init(std::shared_ptr<LibclientReadContext> context, std::shared_ptr<HandleCtx> handle);
    // The random-read path when the call's random-read flag is set, else the sequential one.
    void read(std::shared_ptr<BlockletReaderReadCall> call);
    // Closes the SDK reader once; a second close does nothing.
    void close();
    std::shared_ptr<InodeInfo> getFileStatus() const;
    int getReaderBufferSize() const { return readerBufferSize; }
    // Live native readers in the process.
    static int getReaderCount();

    class Impl;

  private:
    int32_t readerBufferSize = kDefaultBufferSize;
    std::shared_ptr<Impl> impl;
};

class NativeBlockletWriter {
  public:
    static constexpr int32_t kDefaultBufferSize = 1048576;
    static constexpr int32_t kNoStreamCode = 23005;

    explicit NativeBlockletWriter(std::shared_ptr<LibclientMain> main);
    virtual ~NativeBlockletWriter();
    NativeBlockletWriter(const NativeBlockletWriter&) = delete;
    NativeBlockletWriter& operator=(const NativeBlockletWriter&) = delete;

    int init(std::shared_ptr<LibclientWriteContext> context, std::shared_ptr<HandleCtx> handle);
    void write(std::shared_ptr<BlockletWriterWriteCall> call);
    void flushMultipartUpload(std::shared_ptr<BlockletWriterWriteCall> call);
    void directUpload(std::shared_ptr<BlockletWriterWriteCall> call);
    void flush(std::shared_ptr<BlockletWriterFlushCall> call);
    // The finalize; the SDK writer stays until the object is destroyed.
    void close(std::shared_ptr<BlockletWriterFinalizeCall> call);
    std::shared_ptr<InodeInfo> getFileletStatus() const;
    int getWriterBufferSize() const { return writerBufferSize; }
    static int getWriterCount();

    class Impl;

  private:
    int32_t writerBufferSize = kDefaultBufferSize;
    std::shared_ptr<Impl> impl;
};
