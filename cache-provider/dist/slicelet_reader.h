#pragma once

// SliceletReader: the slicelet mode of the distributed cache. A small file is read whole, or a
// range of it, from the one cache node that owns the file's path on a consistent-hash ring of
// the cache nodes (3 points per node); `cache` puts a list of small files on their owners in
// batches, so later reads find them there.
//
// A read is one get-slicelet call of the owner's transfer service. Every failure is -1 and the
// caller reads the backend: no ring yet, a node lock that cannot be taken, a node without a
// channel (tried again on the next read of that node), a failed call, or a reply of another size
// than asked (nothing is copied then; the buffer is never written past `length`).
//
// `updateNodes` sorts the caller's list in place (byte order) and replaces the ring whole; a null
// or empty list keeps the ring. `cache` blocks until its run has ended and returns 0 only when
// every batch was cached without a failed file.
//
// Threads: read and updateNodes may run on any thread at once; the ring is swapped under a timed
// reader-writer lock and no lock is held while a call runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cache-provider/dist/stream_rpc_client.h"
#include "client/cache_connector.h"
#include "client/timed_shared_lock.h"

class DistCacheConnector;

namespace chef {
class consistent_hash;
}

// What tests change of a slicelet reader; the defaults are the system's.
struct SliceletReaderSettings {
    int32_t nodesLockTryMs = TimedSharedLock::kDefaultTryLockTimeoutMs;
    int32_t nodesLockRetries = TimedSharedLock::kDefaultMaxTryTimes;
    // Every wait of a cache run (ring waits, retry back-offs, progress polls); empty: this thread
    // sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Where the progress lines of a cache run go; empty: standard error.
    std::function<void(const std::string&)> progressOut;
    // The transfer context of a node; empty: the connector's stream client.
    std::function<TransferContextPtr(const StringPtr&)> makeContext;
    // Files of one add request.
    size_t batchFiles = 100000;
    // Pause between two progress polls of a batch.
    std::chrono::milliseconds pollPause{500};
    // Pause between two checks for a ring when a cache run starts without one.
    std::chrono::milliseconds ringWaitPause{1000};
    // Period of the progress lines.
    std::chrono::milliseconds reportPeriod{1000};
};

class SliceletReader {
  public:
    explicit SliceletReader(std::shared_ptr<DistCacheConnector> connector,
                            SliceletReaderSettings settings = {});
    ~SliceletReader();

    // Installs a ring of the listed nodes; sorts the list in place.
    void updateNodes(StringPtrListPtr nodes);
    // 0 when `buffer` received exactly `length` bytes of the file at `offset`; -1 otherwise.
    int32_t read(std::shared_ptr<InodeInfo> file, int64_t offset, int64_t length, char* buffer);
    // Caches the small files (1 byte to 1 MiB - 1) of the list on their ring owners; larger and
    // empty files are skipped. 0 when every batch was cached without a failed file, else -1.
    int32_t cache(CacheFileListPtr files, kestrun::protocol::type::RequestHeaderProtoPtr header);

    // The current ring (null before the first accepted list); diagnostics and tests.
    std::shared_ptr<const chef::consistent_hash> ring();
    // Nodes with a transfer context.
    size_t contextCount();

    class Impl;

  private:
    std::shared_ptr<Impl> impl;
};
