#pragma once

// DistCacheConnector: the "dist" cache connector of a namespace whose blocks the cache nodes of
// the storage services hold. This is its core: it owns the RPC clients through which the
// distributed cache talks to the services (the namespace-service client, one storage-service
// client per node address, the client of this host's storage service, the transfer-stream
// client), keeps the cache-node list, and serves what needs only the namespace service (file ids
// and metadata sync). `init` also makes the two mode connectors, the blocklet mode
// (DistBlockletCacheConnector) and the slicelet mode (SliceletCacheConnector), and the blocklet
// and slicelet operations are handed to them.
//
// It must be owned by a shared pointer before `init`. Every operation may run on any thread. The
// clients are made by `init` and only read afterwards; the node list is behind a bounded
// reader-writer lock (two tries of 10 s by default), so a caller of getNodes must expect null.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cache-provider/dist/cache_executor_settings.h"
#include "cache-provider/dist/slicelet_reader.h"
#include "client/cache_connector.h"
#include "client/service_rpc_client.h"
#include "client/timed_shared_lock.h"

class DistBlockletCacheConnector;
class SliceletCacheConnector;
class NssRpcClient;
class StsRpcClient;
class StreamRpcClient;

// What tests change of a connector; the defaults are the system's.
struct DistCacheConnectorSettings {
    int32_t nodesLockTryMs = TimedSharedLock::kDefaultTryLockTimeoutMs;
    int32_t nodesLockRetries = TimedSharedLock::kDefaultMaxTryTimes;
    // Pause between two progress queries of a metadata sync.
    std::chrono::milliseconds metaSyncPause{2000};
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: this thread sleeps
    // Where the progress lines of a metadata sync go; empty: standard error.
    std::function<void(const std::string&)> progressOut;
    NamespaceChannelSetup channelSetup;
    // Waits and clocks of the caching runs and of the slicelet mode.
    CacheExecutorSettings executorSettings;
    SliceletReaderSettings sliceletSettings;
};

class DistCacheConnector : public CacheConnector,
                           public std::enable_shared_from_this<DistCacheConnector> {
  public:
    explicit DistCacheConnector(DistCacheConnectorSettings settings = {});
    ~DistCacheConnector() override;

    // Makes the clients from the options; always 0.
    int init(std::shared_ptr<CacheConnectorOptions> options) override;
    void start() override;
    void stop() override;

    // Asks the namespace service for the file's cache id (every time) and writes it into
    // `inode->fileId`.
    std::shared_ptr<HandleCtx> getFileId(
        std::shared_ptr<InodeInfo> inode,
        kestrun::protocol::type::RequestHeaderProtoPtr header) override;
    void updateNodes(StringPtrListPtr nodes) override;
    StringPtrListPtr getNodes() override;
    // Starts a metadata sync of `path` and polls its progress until it has finished or a query
    // failed; progress lines go to standard error.
    std::shared_ptr<HandleCtx> metaSync(
        StringPtr path, bool recursive,
        kestrun::protocol::type::RequestHeaderProtoPtr header) override;
    // Runs an all-or-nothing cache of the request's path on this thread.
    std::shared_ptr<HandleCtx> atomicCache(
        kestrun::protocol::type::CltAtomicCacheRequestProtoPtr request) override;
    // Slicelet mode: a small file from the node that owns it on the ring; -1 when it cannot.
    int32_t sliceletRead(std::shared_ptr<InodeInfo> inode, int64_t offset, int64_t length,
                         char* buffer) override;
    int32_t sliceletCache(CacheFileListPtr files,
                          kestrun::protocol::type::RequestHeaderProtoPtr header) override;
    // Blocklet mode: caches the files' blocklets on `replica` nodes each.
    int32_t cache(CacheFileListPtr files, kestrun::protocol::type::RequestHeaderProtoPtr header,
                  bool loadMemory, int32_t replica) override;
    // A DistributedBlockletCacheReader for the stream's context.
    std::shared_ptr<BlockletCacheReader> createBlockletCacheReader(
        std::shared_ptr<ReadCacheContext> context) override;
    // A DistributedBlockletLocationFetcher for one read of the context's file.
    std::shared_ptr<BlockletLocationFetcher> createBlockletLocationFetcher(
        std::shared_ptr<ReadCacheContext> context) override;
    // A DistributedOnReadCacheWriter for the file.
    std::shared_ptr<OnReadCacheWriter> createOnReadCacheWriter(
        std::shared_ptr<WriteCacheContext> context) override;
    // A DistributedOnWriteCacheWriter for the file, not yet initialised.
    std::shared_ptr<OnWriteCacheWriter> createOnWriteCacheWriter(
        std::shared_ptr<WriteCacheContext> context) override;

    // The storage-service client of a node address, made on first use and kept.
    std::shared_ptr<StsRpcClient> getStsRpcClient(const StringPtr& address);

    const std::shared_ptr<NssRpcClient>& getNssClient() const { return nssClient; }
    const std::shared_ptr<StsRpcClient>& getLocalStsClient() const { return localStsClient; }
    const std::shared_ptr<StreamRpcClient>& getStreamClient() const { return streamClient; }
    const std::shared_ptr<MemoryBufferManager>& getBufferManager() const { return bufferManager; }
    const std::shared_ptr<ClientMetricsService>& getMetricsService() const {
        return metricsService;
    }
    int32_t getRpcTimeoutMs() const { return rpcTimeoutMs; }
    const std::shared_ptr<DistBlockletCacheConnector>& getBlockletConnector() const {
        return blockletConnector;
    }
    const std::shared_ptr<SliceletCacheConnector>& getSliceletConnector() const {
        return sliceletConnector;
    }
    // The lock of the node list (diagnostics and tests).
    const std::shared_ptr<TimedSharedLock>& getNodesLock() const { return nodesLock; }
    size_t stsClientCount();

  private:
    void sleepFor(std::chrono::milliseconds d) const;
    void progress(const std::string& line) const;

    DistCacheConnectorSettings settings;
    int32_t rpcTimeoutMs = 0;
    std::shared_ptr<DistBlockletCacheConnector> blockletConnector;
    std::shared_ptr<SliceletCacheConnector> sliceletConnector;
    std::shared_ptr<NssRpcClient> nssClient;
    std::shared_ptr<StsRpcClient> localStsClient;
    std::shared_ptr<StreamRpcClient> streamClient;
    std::mutex stsClientsMutex;
    std::unordered_map<std::string, std::shared_ptr<StsRpcClient>> stsClients;
    std::shared_ptr<MemoryBufferManager> bufferManager;
    std::shared_ptr<ClientMetricsService> metricsService;
    std::shared_ptr<TimedSharedLock> nodesLock;
    StringPtrListPtr nodes;
};
