#pragma once

// The process-wide background loader of the local cache. A cache-on-read writer hands over, at
// its close, a list of load orders for blocklets that positional reads covered and the cache does
// not hold; one worker thread ("BlockletCacher") takes the lists in order, reads each blocklet's
// range from the backend through the loader's own FsBackend, writes it into an 8 MiB slot of a
// local container and registers the container when it is full and when the list is done.
// Nobody waits for it: results show in the cache index and the log.
//
// A list whose order fails stops there: the rest of the list is dropped and the open container
// stays in its slot for the next list, which registers it when it loads without failure.
// Containers are made anew and 0600; a refused registration deletes its container.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/string_ptr.h"

class FsBackend;
class LocalStorageManager;
class QorOpContext;

struct DynamicCacheBlockletInfo {
    std::shared_ptr<QorOpContext> opContext;
    StringPtr backendPath;
    StringPtr blockletId;
    int64_t offset = 0;
    int64_t length = 0;
};

using DynamicCacheBlockletList = std::vector<std::shared_ptr<DynamicCacheBlockletInfo>>;
using DynamicCacheTask = std::shared_ptr<DynamicCacheBlockletList>;

class DynamicCacheBlockletLoader {
  public:
    static constexpr int32_t kRegisterFailed = 24010;

    // The process-wide loader, made, initialised and started on first use; the storage manager
    // of the first call is the one it writes through (held shared).
    static DynamicCacheBlockletLoader* getOrCreateDynamicCacheBlockletLoader(
        std::shared_ptr<LocalStorageManager> storageManager, int32_t threadNum);

    // The process-wide loader's manager follows the current one: when `stop` of a connector has
    // replaced the process-wide storage manager, the loader switches to the one given here.
    DynamicCacheBlockletLoader(std::shared_ptr<LocalStorageManager> storageManager,
                               int32_t threadNum, std::shared_ptr<FsBackend> backend = nullptr);
    virtual ~DynamicCacheBlockletLoader();

    int init();
    void start();
    void submitTask(const DynamicCacheTask& task);
    void stop();
    // 0 when the queue drained (the pool is then stopped), -1 after `timeoutMs`.
    int wait(int64_t timeoutMs);
    // Registers every open container: 0, or kRegisterFailed.
    int close();

    // Lists fully processed so far (loaded or failed), for tests waiting on the worker.
    int64_t processedTasks() const;
    void setStorageManager(std::shared_ptr<LocalStorageManager> storageManager);

    class Impl;

  private:
    static DynamicCacheBlockletLoader* _cacheLoader;
    static std::mutex _instanceMtx;
    std::shared_ptr<Impl> impl_;
};
