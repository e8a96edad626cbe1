#pragma once

// BlockQorDownloadTask: one chunk download of the block-mode prefetch reader (BlockQorReader): one
// byte range of one blocklet, read through the file's read context on the backend service's
// download pool. Before it reads, the task takes a share of the process's buffer quota of its
// length (waiting at most `quotaWaitSeconds`) and keeps it as long as it keeps the bytes; a failed
// read gives both back at once. A task runs at most once and never retries.
//
// Threading: `doRun` runs on one pool thread (or on the submitting thread when the pool's queue is
// full). It stores the bytes, then the result, then notifies the waiter; the reader's thread looks
// at the result (an atomic load) and waits only while there is none. The result is written once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "backend/backend_streams.h"
#include "client/runnable.h"
#include "client/sync_waiter.h"
#include "common/string_ptr.h"

class BufferTokenRef;
class BlockModeReadContext;

class BlockQorDownloadTask : public Runnable {
  public:
    BlockQorDownloadTask(std::shared_ptr<BlockModeReadContext> context, StringPtr blockletId,
                         int32_t blockletIndex, int64_t offset, int64_t length,
                         int32_t compression);
    ~BlockQorDownloadTask() override;

    void doRun() override;
    // Publishes the result and wakes the waiter; a null result is refused (logged, not published).
    void setResult(HandleCtxPtr value);
    HandleCtxPtr getResult() const { return result.load(std::memory_order_acquire); }
    // The result, waiting `waitLimit` at a time while none is published; null after a wait that
    // timed out (logged), so the caller reads directly.
    HandleCtxPtr waitForResult();

    // "Qor Read Task <id> range [<offset>~<length>], key <key>, compression <name>".
    std::string toString() const;

    std::shared_ptr<BlockModeReadContext> readContext;
    StringPtr blockletId;
    int32_t blockletIndex = 0;
    int64_t offset = 0;
    int64_t length = 0;
    // Blocklet id, "-" and the chunk offset; set by the reader.
    StringPtr key;
    int32_t compression = 0;
    std::shared_ptr<BufferTokenRef> bufferToken;
    // The bytes, once the download succeeded.
    IOBufPtr data;
    std::atomic<std::shared_ptr<HandleCtx>> result;
    SyncWaiter<bool> waiter;
    // How long one wait for the result lasts, and how long the quota is waited for.
    std::chrono::milliseconds waitLimit{std::chrono::seconds(10)};
    int32_t quotaWaitSeconds = 30;
};

std::ostream& operator<<(std::ostream& os, const BlockQorDownloadTask& task);
