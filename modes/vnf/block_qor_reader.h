#pragma once

// BlockQorReader: the object-store side of the block-mode blocklet reader. The blocklet reader
// hands it a plan of blocklet ranges it is about to read (ReadTask groups, in blocklet order);
// the reader cuts each range into chunks of its buffer size (a whole blocklet, 8 MiB, for a
// compressed file or when it flushes into the block cache), keeps `prefetchCount` chunk downloads
// (BlockQorDownloadTask) running on the backend service's download pool, and starts one more each
// time a read reaches the end of a chunk. A read is served from the download that covers its chunk
// (waiting for it 10 seconds at a time), or read directly through the read context when none does
// or the wait times out. A failed download's failure is the read's answer (no second request).
//
// Retries are the store client's only: "client.qor.retry" attempts (3 by default) of at most
// "client.qor.timeout.millisecond" (30 s) each; the reader adds none. Against a silent store a
// read therefore ends after one 10-second wait plus one direct read's attempts, about 100 s by
// default.
//
// With flush-local on, every blocklet a read takes from a finished download is handed once to a
// one-worker pool ("FlushLocalPool", one of the process's "FlushLocal" permits) that writes it into
// the block cache through the cache-on-read writer; cache failures never change a read's outcome.
//
// Read rule: a successful read delivers exactly `length` bytes; a read that its chunk's bytes do
// not cover (a chunk size that is no multiple of the read size) is read directly.
//
// Threading: one thread at a time calls init, putTaskGroup, read and close (the blocklet reader's);
// the download pool and the flush worker run beside it. `close` stops the flush worker and gives
// its permit back once; destroying a reader that was not closed does the same.

#include <chrono>
#include <cstdint>
#include <memory>

#include "backend/backend_streams.h"
#include "modes/qor/read_task.h"

class BlockModeReadContext;
class InodeInfo;
class OnReadCacheWriter;

class BlockQorReader {
  public:
    explicit BlockQorReader(std::shared_ptr<BlockModeReadContext> context);
    ~BlockQorReader();

    // Always 0. The chunk size is 8 MiB when `flushLocal` is set or the file is compressed,
    // otherwise `bufferSize` (a size of 0 or less takes 1 MiB).
    int init(std::shared_ptr<InodeInfo> inode, bool flushLocal, int32_t bufferSize,
             int32_t prefetchCount, std::shared_ptr<OnReadCacheWriter> cacheWriter);
    // Abandons the current plan and its downloads, plans these ranges and starts the first
    // `prefetchCount` downloads.
    void putTaskGroup(const ReadTaskListPtr& tasks);
    // `length` bytes at `offset` of blocklet `index` (within one chunk) into a new chain in `out`.
    HandleCtxPtr read(int32_t index, uint64_t offset, uint64_t length, IOBufPtr& out,
                      int32_t compression);
    void close();

    // Observers and knobs for tests and benchmarks.
    uint64_t getBufferSize() const;
    int32_t getPrefetchCount() const;
    size_t runningCount() const;
    size_t pendingCount() const;
    bool holdsFlushPermit() const;
    void setTaskWaitLimit(std::chrono::milliseconds limit);
    void setQuotaWaitSeconds(int32_t seconds);

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
