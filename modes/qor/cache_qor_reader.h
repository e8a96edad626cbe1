#pragma once

// CacheQorReader: reads the data of one open file of an object-store namespace in cache mode, as
// a read-ahead pipeline over ranged object reads. Its owner (the blocklet reader) puts a group of
// blocklet ranges it is about to read; the reader cuts them into download tasks of at most one
// buffer each, keeps `prefetchCount` of them running on the process's download pool, and submits
// one more each time a piece has been read to its end. A read is served from the task whose piece
// covers it (waiting for it, at most 10 seconds), or read directly from the object when no task
// covers it. In the flush-local mode each blocklet read is also handed to the namespace's
// cache-on-read writer on a one-worker pool. A parallel random read splits one range over a pool
// of 16 workers.
//
// Read rule: a successful read filled exactly the bytes asked for; a piece whose data does not
// cover the read is a failure, and no copy runs past the caller's length.
//
// Threading: one thread at a time calls init, putTaskGroup, the reads and close; the pools'
// workers and the download pool run beside it.

#include <chrono>
#include <cstdint>
#include <memory>

#include "backend/backend_streams.h"
#include "modes/qor/read_task.h"

class CacheModeReadContext;
class InodeInfo;
class OnReadCacheWriter;

class CacheQorReader {
  public:
    static constexpr int32_t kRandomReadThreads = 16;

    // What differs between the stores the reader serves: the names in its log lines and whether a
    // prefetched piece too short for a read is replaced by a direct read (otherwise the read
    // fails). Either way no read reports bytes it did not copy.
    struct Flavour {
        const char* lower = "qor";
        const char* title = "Qor";
        const char* upper = "QOR";
        bool shortPieceReadsDirectly = false;
        // The store's name in a download task's printed form ("<name> Read Task ...").
        const char* taskTitle = "Qor";
    };

    explicit CacheQorReader(std::shared_ptr<CacheModeReadContext> context);
    CacheQorReader(std::shared_ptr<CacheModeReadContext> context, Flavour flavour);
    ~CacheQorReader();

    // In the flush-local mode the piece size is 8 MiB and the prefetch count 2, whatever is given.
    int init(std::shared_ptr<InodeInfo> inode, bool flushLocal, int32_t bufferSize,
             int32_t prefetchCount, std::shared_ptr<OnReadCacheWriter> cacheWriter);
    // Replaces the current task group by one made from these ranges and submits the first tasks.
    void putTaskGroup(const ReadTaskListPtr& tasks);
    HandleCtxPtr read(int32_t index, uint64_t offset, uint64_t length, char* buffer);
    // As read, but appends the bytes to `out` as blocks shared with the downloaded piece (or
    // with the reply of a direct read) instead of copying them. On a failure `out` may hold part
    // of the range: the caller drops it.
    HandleCtxPtr share(int32_t index, uint64_t offset, uint64_t length, rpc::IOBuf* out);
    // As read, but waits for a covering task without a time limit and never flushes.
    HandleCtxPtr rangeRead(int32_t index, uint64_t offset, uint64_t length, char* buffer,
                           uint64_t unused = 0);
    HandleCtxPtr parallelRandomRead(int32_t index, uint64_t offset, uint64_t length, char* buffer,
                                    uint64_t unused = 0);
    HandleCtxPtr readWithTimeout(int32_t index, uint64_t offset, uint64_t length, IOBufPtr& chain,
                                 int32_t timeoutMs);
    void close();

    // Observers and knobs for tests and benchmarks.
    uint64_t getBufferSize() const;
    int32_t getPrefetchCount() const;
    size_t submittedCount() const;
    size_t pendingCount() const;
    void setTaskWaitLimit(std::chrono::milliseconds limit);
    // How long a later part waits for its buffer quota (30 seconds unless set).
    void setQuotaWaitLimit(std::chrono::seconds limit);
    // Whether the reader holds one of the process's flush-local permits.
    bool holdsFlushPermit() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
