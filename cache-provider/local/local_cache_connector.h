#pragma once

// The "local" block cache of a namespace: blocklets of backend files cached in container files
// on this machine's data directories, through the process-wide LocalStorageManager, with no cache
// service. LocalCacheConnectorPlugin makes the connector; LocalCacheConnector is what the
// namespace connector calls and refuses what needs cache services; LocalBlockletCacheConnector
// derives file ids and builds the local readers and writers.
//
// Every product holds the storage manager it was made with in shared ownership, so `stop` (which
// shuts the process-wide manager down for every local connector) never frees a manager under a
// reader or writer still at work; a product made after `stop` gets a new manager.

#include <memory>
#include <shared_mutex>
#include <string>

#include "client/cache_connector.h"
#include "client/cache_connector_plugin.h"

class LocalStorageManager;
struct LocalStorageSettings;

// The storage settings of the local cache from a connector's options.
std::shared_ptr<LocalStorageSettings> localStorageSettingsFrom(
    const CacheConnectorOptions& options);

// The file id of a file status record: the file-id hash of its name (unsigned decimal), "-", its
// modification time, "-", its size.
std::string localFileId(const std::string& name, int64_t mtime, int64_t size);

class LocalCacheConnectorPlugin : public CacheConnectorPlugin {
  public:
    std::shared_ptr<CacheConnector> factory(
        StringPtr typeName, std::shared_ptr<CacheConnectorOptions> options) override;

    // Installs this plug-in as the registry's built-in "local"; the runtime then loads it.
    static void install();
};

class LocalBlockletCacheConnector {
  public:
    explicit LocalBlockletCacheConnector(std::shared_ptr<CacheConnectorOptions> options);

    void start();
    void stop();
    int32_t cache();
    std::shared_ptr<HandleCtx> getFileId(const std::shared_ptr<InodeInfo>& inode);
    std::shared_ptr<BlockletCacheReader> createBlockletCacheReader(
        const std::shared_ptr<ReadCacheContext>& context);
    std::shared_ptr<BlockletLocationFetcher> createBlockletLocationFetcher(
        const std::shared_ptr<ReadCacheContext>& context);
    std::shared_ptr<OnReadCacheWriter> createOnReadCacheWriter(
        const std::shared_ptr<WriteCacheContext>& context);
    std::shared_ptr<OnWriteCacheWriter> createOnWriteCacheWriter(
        const std::shared_ptr<WriteCacheContext>& context);

  private:
    std::shared_ptr<LocalStorageManager> manager();

    std::shared_ptr<CacheConnectorOptions> options_;
    std::shared_ptr<LocalStorageSettings> settings_;
};

class LocalCacheConnector : public CacheConnector,
                            public std::enable_shared_from_this<LocalCacheConnector> {
  public:
    int init(std::shared_ptr<CacheConnectorOptions> options) override;
    void start() override;
    void stop() override;
    std::shared_ptr<HandleCtx> getFileId(
        std::shared_ptr<InodeInfo> inode,
        kestrun::protocol::type::RequestHeaderProtoPtr header) override;
    void updateNodes(StringPtrListPtr nodes) override;
    StringPtrListPtr getNodes() override;
    std::shared_ptr<HandleCtx> metaSync(
        StringPtr path, bool recursive,
        kestrun::protocol::type::RequestHeaderProtoPtr header) override;
    std::shared_ptr<HandleCtx> atomicCache(
        kestrun::protocol::type::CltAtomicCacheRequestProtoPtr request) override;
    int32_t sliceletRead(std::shared_ptr<InodeInfo> inode, int64_t offset, int64_t length,
                         char* buffer) override;
    int32_t sliceletCache(CacheFileListPtr files,
                          kestrun::protocol::type::RequestHeaderProtoPtr header) override;
    std::shared_ptr<BlockletCacheReader> createBlockletCacheReader(
        std::shared_ptr<ReadCacheContext> context) override;
    int32_t cache(CacheFileListPtr files, kestrun::protocol::type::RequestHeaderProtoPtr header,
                  bool loadMemory, int32_t replica) override;
    std::shared_ptr<BlockletLocationFetcher> createBlockletLocationFetcher(
        std::shared_ptr<ReadCacheContext> context) override;
    std::shared_ptr<OnReadCacheWriter> createOnReadCacheWriter(
        std::shared_ptr<WriteCacheContext> context) override;
    std::shared_ptr<OnWriteCacheWriter> createOnWriteCacheWriter(
        std::shared_ptr<WriteCacheContext> context) override;

  private:
    std::shared_ptr<LocalBlockletCacheConnector> blocklets() const;

    mutable std::mutex initMutex_;
    std::shared_ptr<CacheConnectorOptions> options_;
    std::shared_ptr<LocalBlockletCacheConnector> blockletConnector_;
    std::shared_mutex nodesMutex_;
    StringPtrListPtr nodes_;
};
