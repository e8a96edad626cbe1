#include "cache-provider/dist/dist_cache_connector.h"

#include <iostream>
#include <thread>

#include "backend/handle_ctx.h"
#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/distributed_blocklet_location_fetcher.h"
#include "cache-provider/dist/nss_rpc_client.h"
#include "cache-provider/dist/replica/distributed_blocklet_cache_reader.h"
#include "cache-provider/dist/replica/distributed_on_read_cache_writer.h"
#include "cache-provider/dist/replica/distributed_on_write_cache_writer.h"
#include "cache-provider/dist/stream_rpc_client.h"
#include "cache-provider/dist/sts_rpc_client.h"
#include "common/error_msg.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"

DistCacheConnector::DistCacheConnector(DistCacheConnectorSettings s)
    : settings(std::move(s)),
      nodesLock(std::make_shared<TimedSharedLock>(settings.nodesLockTryMs,
                                                  settings.nodesLockRetries)) {}

DistCacheConnector::~DistCacheConnector() = default;

int DistCacheConnector::init(std::shared_ptr<CacheConnectorOptions> options) {
    if (!options) options = std::make_shared<CacheConnectorOptions>();
    rpcTimeoutMs = options->rpcTimeoutMs;
    bufferManager = options->bufferManager;
    metricsService = options->metricsService;
    nssClient = std::make_shared<NssRpcClient>(options->nsRpcAddress, rpcTimeoutMs,
                                               settings.channelSetup);
    if (StringPtr local = options->localStorageAddress()) {
        localStsClient = std::make_shared<StsRpcClient>(local, rpcTimeoutMs);
    }
    streamClient = std::make_shared<StreamRpcClient>(rpcTimeoutMs);
    return 0;
}

void DistCacheConnector::start() {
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
    const std::string key = address ? *address : std::string();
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
    TimedWriteTryLockGuard guard(nodesLock);
    if (!guard.isLocked()) {
        KLOG(WARNING) << "Failed to get lock for updating nodes, perhaps dead lock";
        return;
    }
    nodes = std::move(list);
}

StringPtrListPtr DistCacheConnector::getNodes() {
    TimedReadTryLockGuard guard(nodesLock);
    if (!guard.isLocked()) {
        KLOG(ERROR) << "Failed to get lock for access nodes info, perhaps dead lock";
        return nullptr;
    }
    return nodes;
}

std::shared_ptr<HandleCtx> DistCacheConnector::getFileId(
    std::shared_ptr<InodeInfo> inode, kestrun::protocol::type::RequestHeaderProtoPtr header) {
    if (!inode) return std::make_shared<HandleCtx>(ErrorCode::kInvalidArguments, "No file to open");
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
    auto start = std::make_shared<cacheMetaSyncCall>(shared_from_this(), path, recursive, header);
    start->execute();
    start->_waiter.wait();
    if (start->_errorCode != 0) {
        result->code = start->_errorCode;
        result->message = start->_errorMsg;
        return result;
    }
    const StringPtr syncId = start->syncId;
    for (;;) {
        auto query = std::make_shared<cacheMetaSyncProgressCall>(shared_from_this(), syncId, header);
        query->execute();
        query->_waiter.wait();
        if (query->_errorCode != 0) {
            result->code = query->_errorCode;
            result->message = query->_errorMsg;
            return result;
        }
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
    if (settings.sleep) {
        settings.sleep(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

void DistCacheConnector::progress(const std::string& line) const {
    if (settings.progressOut) {
        settings.progressOut(line);
        return;
    }
    std::cerr << line;
    std::cerr.flush();
}

std::shared_ptr<BlockletCacheReader> DistCacheConnector::createBlockletCacheReader(
    std::shared_ptr<ReadCacheContext> context) {
    return std::make_shared<DistributedBlockletCacheReader>(shared_from_this(), std::move(context));
}

std::shared_ptr<BlockletLocationFetcher> DistCacheConnector::createBlockletLocationFetcher(
    std::shared_ptr<ReadCacheContext> context) {
    if (!context) return nullptr;
    return std::make_shared<DistributedBlockletLocationFetcher>(shared_from_this(),
                                                                std::move(context));
}

std::shared_ptr<OnWriteCacheWriter> DistCacheConnector::createOnWriteCacheWriter(
    std::shared_ptr<WriteCacheContext> context) {
    return std::make_shared<DistributedOnWriteCacheWriter>(shared_from_this(), std::move(context));
}

std::shared_ptr<OnReadCacheWriter> DistCacheConnector::createOnReadCacheWriter(
    std::shared_ptr<WriteCacheContext> context) {
    return std::make_shared<DistributedOnReadCacheWriter>(shared_from_this(), std::move(context));
}
