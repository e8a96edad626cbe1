/*
 * Wires the local cache into the connector interfaces. The plug-in builds a LocalCacheConnector,
 * whose init makes the LocalBlockletCacheConnector that every other call delegates to, fetched
 * under initMutex_. The blocklet connector turns the options into storage settings. For each
 * reader, fetcher or writer it builds, it fetches the process-wide storage manager for those
 * settings and hands it to the product. Calls that need a cache service (metadata sync, atomic and
 * slice caching, caching file lists) are refused with -1 or an error HandleCtx, and before init
 * the delegating calls return null or -1, or do nothing.
 */
#include "cache-provider/local/local_cache_connector.h"

#include <sstream>

#include "backend/handle_ctx.h"
#include "cache-provider/local/local_blocklet_cache_reader.h"
#include "cache-provider/local/local_blocklet_location_fetcher.h"
#include "cache-provider/local/local_on_read_cache_writer.h"
#include "cache-provider/local/local_on_write_cache_writer.h"
#include "cache-provider/local/local_storage_manager.h"
#include "cache-provider/local/local_storage_settings.h"
#include "common/file_id_hash.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"

std::shared_ptr<LocalStorageSettings> localStorageSettingsFrom(
    const CacheConnectorOptions& options) {
    auto settings = std::make_shared<LocalStorageSettings>();
    settings->dataCacheEnabled = options.dataCacheEnabled;
    // Directories and capacities are copied only when given, so unset options leave the settings'
    // own defaults; the watermark ratios are always copied.
    if (options.dataDirs) {
        settings->localDataDirs = options.dataDirs;
    }
    if (options.dataDirCapacities) {
        settings->localDataDirCapacities = options.dataDirCapacities;
    }
    settings->watermarkLowRatio = options.lowWatermarkRatio;
    settings->watermarkHighRatio = options.highWatermarkRatio;
    return settings;
}

std::string localFileId(const std::string& name, int64_t mtime, int64_t size) {
    // For a name hashing to H, with mtime 1700 and size 42, this gives "H-1700-42", so a change in
    // either time or size yields a new id.
    return std::to_string(kestrun::fileIdHash(name)) + "-" + std::to_string(mtime) + "-" +
           std::to_string(size);
}

// The plug-in.

std::shared_ptr<CacheConnector> LocalCacheConnectorPlugin::factory(
    StringPtr typeName, std::shared_ptr<CacheConnectorOptions> options) {
    auto connector = std::make_shared<LocalCacheConnector>();
    std::shared_ptr<CacheConnector> asInterface = connector;
    // init is called through the interface, and a failure yields null rather than a connector that
    // failed to initialise.
    if (asInterface->init(std::move(options)) != 0) {
        return nullptr;
    }
    KLOG(INFO) << "Successfully init local cache connector for "
               << (typeName ? *typeName : std::string("<null>"));
    return asInterface;
}

void LocalCacheConnectorPlugin::install() {
    // The registry gets a creator, so each request for "local" receives a fresh plug-in.
    CacheConnectorPluginRegistry::setBuiltinPlugin(
        "local", [] { return std::make_shared<LocalCacheConnectorPlugin>(); });
}

// The blocklet connector.

LocalBlockletCacheConnector::LocalBlockletCacheConnector(
    std::shared_ptr<CacheConnectorOptions> options)
    : options_(options ? std::move(options) : std::make_shared<CacheConnectorOptions>()),
      settings_(localStorageSettingsFrom(*options_)) {}

std::shared_ptr<LocalStorageManager> LocalBlockletCacheConnector::manager() {
    // Called once per product, so each reader or writer keeps the manager that existed when it was
    // made, and one made after stop gets whatever this call returns then.
    return LocalStorageManager::getOrCreateStorageManager(settings_);
}

// The result is dropped; the call only makes sure the manager exists.
void LocalBlockletCacheConnector::start() { (void)manager(); }

// Shuts down the process-wide manager, so it affects every local connector in the process, not
// only this one.
void LocalBlockletCacheConnector::stop() { LocalStorageManager::shutdown(); }

int32_t LocalBlockletCacheConnector::cache() {
    KLOG(WARNING) << "Cache files for local files not supported";
    return -1;
}

std::shared_ptr<HandleCtx> LocalBlockletCacheConnector::getFileId(
    const std::shared_ptr<InodeInfo>& inode) {
    if (inode) {
        const std::string name = inode->fileName ? *inode->fileName : std::string();
        // The id is written into the inode itself, and a missing name hashes as the empty string;
        // a null inode is left alone while a default HandleCtx is still returned.
        inode->fileId = std::make_shared<std::string>(localFileId(name, inode->mtime, inode->size));
        // The record is printed only at verbosity 99 or above, so it is not built otherwise.
        if (FLAGS_v >= 99) {
            std::ostringstream record;
            inode->print(record);
            KVLOG(99) << "Get file id " << record.str();
        }
    }
    return std::make_shared<HandleCtx>();
}

std::shared_ptr<BlockletCacheReader> LocalBlockletCacheConnector::createBlockletCacheReader(
    const std::shared_ptr<ReadCacheContext>& context) {
    return std::make_shared<LocalBlockletCacheReader>(manager(), context);
}

std::shared_ptr<BlockletLocationFetcher> LocalBlockletCacheConnector::createBlockletLocationFetcher(
    const std::shared_ptr<ReadCacheContext>& context) {
    return std::make_shared<LocalBlockletLocationFetcher>(manager(), context);
}

std::shared_ptr<OnReadCacheWriter> LocalBlockletCacheConnector::createOnReadCacheWriter(
    const std::shared_ptr<WriteCacheContext>& context) {
    return std::make_shared<LocalOnReadCacheWriter>(manager(), context);
}

std::shared_ptr<OnWriteCacheWriter> LocalBlockletCacheConnector::createOnWriteCacheWriter(
    const std::shared_ptr<WriteCacheContext>& context) {
    return std::make_shared<LocalOnWriteCacheWriter>(manager(), context);
}

// The connector.

int LocalCacheConnector::init(std::shared_ptr<CacheConnectorOptions> options) {
    // The blocklet connector is built before the mutex is taken and then swapped in together with
    // the options, so a second init replaces both while products made earlier keep their own
    // manager.
    auto blocklets = std::make_shared<LocalBlockletCacheConnector>(options);
    std::lock_guard<std::mutex> lock(initMutex_);
    options_ = std::move(options);
    blockletConnector_ = std::move(blocklets);
    return 0;
}

std::shared_ptr<LocalBlockletCacheConnector> LocalCacheConnector::blocklets() const {
    std::lock_guard<std::mutex> lock(initMutex_);
    // A copy is returned under the lock, so callers keep a usable connector even if init swaps it
    // meanwhile.
    return blockletConnector_;
}

void LocalCacheConnector::start() {
    // Does nothing before init.
    if (auto b = blocklets()) {
        b->start();
    }
}

void LocalCacheConnector::stop() {
    if (auto b = blocklets()) {
        b->stop();
    }
}

std::shared_ptr<HandleCtx> LocalCacheConnector::getFileId(
    std::shared_ptr<InodeInfo> inode, kestrun::protocol::type::RequestHeaderProtoPtr) {
    auto b = blocklets();
    // Before init the caller gets an error context instead of a file id.
    return b ? b->getFileId(inode) : std::make_shared<HandleCtx>(-1, "connector not initialised");
}

void LocalCacheConnector::updateNodes(StringPtrListPtr nodes) {
    // Updates take the lock exclusively and getNodes takes it shared, so many readers can fetch
    // the list at once; the list is stored and returned as is.
    std::unique_lock<std::shared_mutex> lock(nodesMutex_);
    nodes_ = std::move(nodes);
}

StringPtrListPtr LocalCacheConnector::getNodes() {
    std::shared_lock<std::shared_mutex> lock(nodesMutex_);
    return nodes_;
}

std::shared_ptr<HandleCtx> LocalCacheConnector::metaSync(
    StringPtr, bool, kestrun::protocol::type::RequestHeaderProtoPtr) {
    // Refused with an error context; nothing is synced.
    return std::make_shared<HandleCtx>(-1, "metaSync is not support for local cache");
}

std::shared_ptr<HandleCtx> LocalCacheConnector::atomicCache(
    kestrun::protocol::type::CltAtomicCacheRequestProtoPtr) {
    return std::make_shared<HandleCtx>(-1, "atomicCache is not support for local cache");
}

// Slice reads and slice caching are refused with -1 and a warning.
int32_t LocalCacheConnector::sliceletRead(std::shared_ptr<InodeInfo>, int64_t, int64_t, char*) {
    KLOG(WARNING) << "slice read is not support for local cache";
    return -1;
}

int32_t LocalCacheConnector::sliceletCache(CacheFileListPtr,
                                           kestrun::protocol::type::RequestHeaderProtoPtr) {
    KLOG(WARNING) << "slice cache is not support for local cache";
    return -1;
}

int32_t LocalCacheConnector::cache(CacheFileListPtr, kestrun::protocol::type::RequestHeaderProtoPtr,
                                   bool, int32_t) {
    auto b = blocklets();
    // The file list and flags are ignored; the delegate refuses with -1, as does a missing
    // connector.
    return b ? b->cache() : -1;
}

std::shared_ptr<BlockletCacheReader> LocalCacheConnector::createBlockletCacheReader(
    std::shared_ptr<ReadCacheContext> context) {
    auto b = blocklets();
    // Null before init; otherwise the blocklet connector builds the product with the current
    // manager.
    return b ? b->createBlockletCacheReader(context) : nullptr;
}

std::shared_ptr<BlockletLocationFetcher> LocalCacheConnector::createBlockletLocationFetcher(
    std::shared_ptr<ReadCacheContext> context) {
    auto b = blocklets();
    return b ? b->createBlockletLocationFetcher(context) : nullptr;
}

std::shared_ptr<OnReadCacheWriter> LocalCacheConnector::createOnReadCacheWriter(
    std::shared_ptr<WriteCacheContext> context) {
    auto b = blocklets();
    return b ? b->createOnReadCacheWriter(context) : nullptr;
}

std::shared_ptr<OnWriteCacheWriter> LocalCacheConnector::createOnWriteCacheWriter(
    std::shared_ptr<WriteCacheContext> context) {
    auto b = blocklets();
    return b ? b->createOnWriteCacheWriter(context) : nullptr;
}
