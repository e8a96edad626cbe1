/*
 * Implements the connector core. `init` must run first, on an object already owned by a shared
 * pointer, because it hands shared_from_this to both mode connectors. It builds the mode
 * connectors and clients that the methods below rely on. The namespace operations build a call,
 * execute it and block on its waiter, then turn a nonzero error code into a HandleCtx that carries
 * that code and message. Blocklet and slicelet work is forwarded to the mode connectors, with -1
 * or null when `init` has not made them.
 */
#include "cache-provider/dist/dist_cache_connector.h"

#include <iostream>
#include <thread>

#include "backend/handle_ctx.h"
#include "cache-provider/dist/atomic_cache_executor.h"
#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/dist_blocklet_cache_connector.h"
#include "cache-provider/dist/nss_rpc_client.h"
#include "cache-provider/dist/slicelet_cache_connector.h"
#include "cache-provider/dist/stream_rpc_client.h"
#include "cache-provider/dist/sts_rpc_client.h"
#include "common/error_msg.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"

// `settings` is declared before `nodesLock`, so it is already filled when this initializer reads
// the lock bounds from it. Reordering those members would make this read an unconstructed
// `settings`.
DistCacheConnector::DistCacheConnector(DistCacheConnectorSettings s)
    : settings(std::move(s)),
      nodesLock(std::make_shared<TimedSharedLock>(settings.nodesLockTryMs,
                                                  settings.nodesLockRetries)) {}

DistCacheConnector::~DistCacheConnector() = default;

int DistCacheConnector::init(std::shared_ptr<CacheConnectorOptions> options) {
    // A null options pointer becomes a default one, so every `options->` read below has an object.
    if (!options) options = std::make_shared<CacheConnectorOptions>();
    // This is stored before the clients are built, because each of them is given this time-out.
    rpcTimeoutMs = options->rpcTimeoutMs;
    // The mode connectors hold this connector, and it holds them, to the end of the process.
    blockletConnector = std::make_shared<DistBlockletCacheConnector>(shared_from_this(), options,
                                                                     settings.executorSettings);
    // shared_from_this throws std::bad_weak_ptr when no shared pointer owns this object yet, so
    // the plugin creates the connector with make_shared before calling init.
    sliceletConnector =
        std::make_shared<SliceletCacheConnector>(shared_from_this(), settings.sliceletSettings);
    bufferManager = options->bufferManager;
    metricsService = options->metricsService;
    nssClient = std::make_shared<NssRpcClient>(options->nsRpcAddress, rpcTimeoutMs,
                                               settings.channelSetup);
    // Without a local address there is no local client, so getLocalStsClient returns null and
    // start and stop skip it.
    if (StringPtr local = options->localStorageAddress()) {
        localStsClient = std::make_shared<StsRpcClient>(local, rpcTimeoutMs);
    }
    streamClient = std::make_shared<StreamRpcClient>(rpcTimeoutMs);
    return 0;
}

void DistCacheConnector::start() {
    // Every client is checked for null, so start or stop before init does nothing.
    if (nssClient) nssClient->start();
    if (localStsClient) localStsClient->start();
    if (streamClient) streamClient->start();
}

void DistCacheConnector::stop() {
    if (nssClient) nssClient->stop();
    if (localStsClient) localStsClient->stop();
    if (streamClient) streamClient->stop();
}

std::shared_ptr<StsRpcClient> DistCacheConnector::getStsRpcClient(const StringPtr& address) {
    // A null address maps to the empty key, so all null addresses share one client.
    const std::string key = address ? *address : std::string();
    // The mutex is held across lookup and insert, so two threads asking for the same new address
    // get one client. The first call for an address raises stsClientCount by one, and later calls
    // return that same client.
    std::lock_guard<std::mutex> guard(stsClientsMutex);
    auto found = stsClients.find(key);
    if (found != stsClients.end()) return found->second;
    auto client = std::make_shared<StsRpcClient>(std::make_shared<std::string>(key), rpcTimeoutMs);
    stsClients.emplace(key, client);
    return client;
}

size_t DistCacheConnector::stsClientCount() {
    std::lock_guard<std::mutex> guard(stsClientsMutex);
    return stsClients.size();
}

void DistCacheConnector::updateNodes(StringPtrListPtr list) {
    // The slicelet ring gets the list first (it sorts it in place), outside this connector's lock.
    if (sliceletConnector) sliceletConnector->updateNodes(list);
    // The write lock is only tried, within the bounds from the settings. If it cannot be had, a
    // warning is logged and the new list is dropped without retry.
    TimedWriteTryLockGuard guard(nodesLock);
    if (!guard.isLocked()) {
        KLOG(WARNING) << "Failed to get lock for updating nodes, perhaps dead lock";
        return;
    }
    nodes = std::move(list);
}

StringPtrListPtr DistCacheConnector::getNodes() {
    TimedReadTryLockGuard guard(nodesLock);
    // Null comes back both when the read lock times out and before any updateNodes has stored a
    // list.
    if (!guard.isLocked()) {
        KLOG(ERROR) << "Failed to get lock for access nodes info, perhaps dead lock";
        return nullptr;
    }
    return nodes;
}

std::shared_ptr<HandleCtx> DistCacheConnector::getFileId(
    std::shared_ptr<InodeInfo> inode, kestrun::protocol::type::RequestHeaderProtoPtr header) {
    if (!inode) return std::make_shared<HandleCtx>(ErrorCode::kInvalidArguments, "No file to open");
    // The call works on a copy of the inode. The caller's inode gets only its fileId, and only
    // when the call succeeds.
    auto copy = std::make_shared<InodeInfo>(*inode);
    auto call = std::make_shared<cacheDataOpenCall>(shared_from_this(), copy, header);
    call->execute();
    call->_waiter.wait();
    if (call->_errorCode != 0) {
        auto result = std::make_shared<HandleCtx>();
        result->code = call->_errorCode;
        result->message = call->_errorMsg;
        return result;
    }
    inode->fileId = call->fileInfo->fileId;
    return std::make_shared<HandleCtx>();
}

std::shared_ptr<HandleCtx> DistCacheConnector::metaSync(
    StringPtr path, bool recursive, kestrun::protocol::type::RequestHeaderProtoPtr header) {
    auto result = std::make_shared<HandleCtx>();
    // The sync runs in two phases: this call starts it and yields the sync id that the loop below
    // polls with.
    auto start = std::make_shared<cacheMetaSyncCall>(shared_from_this(), path, recursive, header);
    start->execute();
    start->_waiter.wait();
    if (start->_errorCode != 0) {
        result->code = start->_errorCode;
        result->message = start->_errorMsg;
        return result;
    }
    const StringPtr syncId = start->syncId;
    // The number of polls has no bound. The loop ends only when a query reports finished or fails.
    for (;;) {
        auto query = std::make_shared<cacheMetaSyncProgressCall>(shared_from_this(), syncId, header);
        query->execute();
        query->_waiter.wait();
        if (query->_errorCode != 0) {
            result->code = query->_errorCode;
            result->message = query->_errorMsg;
            return result;
        }
        // Progress lines carry no newline of their own; only the closing "done!\n" ends one.
        progress("processing...\tsynced dir " + std::to_string(query->syncedDirCount) +
                 "\tsynced file " + std::to_string(query->syncedFileCount));
        if (query->finished) {
            progress("done!\n");
            return result;
        }
        sleepFor(settings.metaSyncPause);
    }
}

void DistCacheConnector::sleepFor(std::chrono::milliseconds d) const {
    // An injected sleep replaces the real one, so a test can run the poll loop without waiting.
    if (settings.sleep) {
        settings.sleep(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

void DistCacheConnector::progress(const std::string& line) const {
    // An injected sink takes every line instead of standard error.
    if (settings.progressOut) {
        settings.progressOut(line);
        return;
    }
    std::cerr << line;
    std::cerr.flush();
}

std::shared_ptr<HandleCtx> DistCacheConnector::atomicCache(
    kestrun::protocol::type::CltAtomicCacheRequestProtoPtr request) {
    // The executor lives in this stack frame and runs to the end on the calling thread.
    AtomicCacheExecutor executor(shared_from_this(), std::move(request),
                                 settings.executorSettings);
    return executor.execute();
}

int32_t DistCacheConnector::sliceletRead(std::shared_ptr<InodeInfo> inode, int64_t offset,
                                         int64_t length, char* buffer) {
    // The return is -1 when init has not made the slicelet connector.
    if (!sliceletConnector) return -1;
    return sliceletConnector->read(std::move(inode), offset, length, buffer);
}

int32_t DistCacheConnector::sliceletCache(CacheFileListPtr files,
                                          kestrun::protocol::type::RequestHeaderProtoPtr header) {
    if (!sliceletConnector) return -1;
    return sliceletConnector->cache(std::move(files), std::move(header));
}

int32_t DistCacheConnector::cache(CacheFileListPtr files,
                                  kestrun::protocol::type::RequestHeaderProtoPtr header,
                                  bool loadMemory, int32_t replica) {
    if (!blockletConnector) return -1;
    return blockletConnector->cache(std::move(files), std::move(header), loadMemory, replica);
}

std::shared_ptr<BlockletCacheReader> DistCacheConnector::createBlockletCacheReader(
    std::shared_ptr<ReadCacheContext> context) {
    if (!blockletConnector) return nullptr;
    return blockletConnector->createBlockletCacheReader(std::move(context));
}

std::shared_ptr<BlockletLocationFetcher> DistCacheConnector::createBlockletLocationFetcher(
    std::shared_ptr<ReadCacheContext> context) {
    if (!blockletConnector) return nullptr;
    return blockletConnector->createBlockletLocationFetcher(std::move(context));
}

std::shared_ptr<OnWriteCacheWriter> DistCacheConnector::createOnWriteCacheWriter(
    std::shared_ptr<WriteCacheContext> context) {
    if (!blockletConnector) return nullptr;
    return blockletConnector->createOnWriteCacheWriter(std::move(context));
}

std::shared_ptr<OnReadCacheWriter> DistCacheConnector::createOnReadCacheWriter(
    std::shared_ptr<WriteCacheContext> context) {
    if (!blockletConnector) return nullptr;
    return blockletConnector->createOnReadCacheWriter(std::move(context));
}
