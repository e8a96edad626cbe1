#pragma once

// CacheQorDownloadTask: one read-ahead piece of the cache-mode object reader: one byte range of
// one blocklet, read through the file's read context into a buffer chain on the download pool.
// Before it reads it takes a share of the process's IO-buffer quota of its length (waiting at most
// 30 seconds) and holds it as long as it holds the data, so the quota bounds what all readers keep
// in downloaded pieces. A task runs at most once; a failed task keeps only its result.
//
// Threading: `doRun` runs on one pool thread; it stores the data, then the result, then sets the
// waiter's flag under the waiter's mutex. The reader's thread tests the result (an atomic load)
// and waits only when there is none; it reads the data only after it saw the result.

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
class CacheModeReadContext;

class CacheQorDownloadTask : public Runnable {
  public:
    static constexpr int32_t kQuotaWaitSeconds = 30;

    CacheQorDownloadTask(StringPtr nsName, std::shared_ptr<CacheModeReadContext> context,
                         StringPtr blockletId, int32_t blockletIndex, int64_t offset,
                         int64_t length);
    ~CacheQorDownloadTask() override;

    void doRun() override;
    // Publishes the result and wakes the waiter; a null result is refused (logged).
    void setResult(HandleCtxPtr result);
    // The result, waiting at most the wait limit (10 seconds); null on time-out.
    HandleCtxPtr waitForResult();
    // The result, waiting as long as it takes.
    HandleCtxPtr waitForResultForever();
    HandleCtxPtr getResult() const { return result.load(std::memory_order_acquire); }

    std::string toString() const;

    SyncWaiter<bool> waiter;
    std::atomic<std::shared_ptr<HandleCtx>> result;
    std::shared_ptr<CacheModeReadContext> context;
    StringPtr nsName;
    StringPtr blockletId;
    int32_t blockletIndex = 0;
    int64_t offset = 0;
    int64_t length = 0;
    StringPtr key;
    std::shared_ptr<BufferTokenRef> bufferToken;
    IOBufPtr data;
    // The store's name in the task's log lines.
    const char* label = "qor";
    // The store's name in the task's printed form.
    const char* title = "Qor";
    // How long waitForResult waits.
    std::chrono::milliseconds waitLimit{std::chrono::seconds(10)};
    // How long doRun waits for its share of the buffer quota.
    int32_t quotaWaitSeconds = kQuotaWaitSeconds;
};

std::ostream& operator<<(std::ostream& os, const CacheQorDownloadTask& task);
