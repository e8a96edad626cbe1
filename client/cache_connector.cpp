// The refusing base of the cache connector and its node list.

#include "client/cache_connector.h"

#include "backend/handle_ctx.h"
#include "client/blocklet_cache_io.h"
#include "common/kestrun_log_message.h"

// For "a,b" this returns a new string "a" and logs a warning. Only the first entry is checked for
// emptiness, so ",b" yields null rather than an empty address. A single entry returns the options'
// own pointer, not a copy.
StringPtr CacheConnectorOptions::localStorageAddress() const {
    if (!stsRpcAddress || stsRpcAddress->empty()) return nullptr;
    const auto comma = stsRpcAddress->find(',');
    if (comma == std::string::npos) return stsRpcAddress;
    auto first = std::make_shared<std::string>(stsRpcAddress->substr(0, comma));
    KLOG(WARNING) << "Local storage address " << *stsRpcAddress << " names several hosts, using "
                  << *first;
    return first->empty() ? nullptr : first;
}

std::shared_ptr<HandleCtx> CacheConnector::getFileId(
    std::shared_ptr<InodeInfo>, kestrun::protocol::type::RequestHeaderProtoPtr) {
    // Answers code -1 with a message and writes no fileId into the inode.
    return std::make_shared<HandleCtx>(-1, "getFileId is not supported by this cache connector");
}

// Swaps in the caller's list pointer under nodesMutex without copying the list. Readers still
// holding the previous list keep it alive until they drop it.
void CacheConnector::updateNodes(StringPtrListPtr list) {
    std::lock_guard<std::mutex> lock(nodesMutex);
    nodes = std::move(list);
}

// Copies the shared pointer under the same mutex, so a caller never sees a half-replaced pointer;
// the lock covers only that copy.
StringPtrListPtr CacheConnector::getNodes() {
    std::lock_guard<std::mutex> lock(nodesMutex);
    return nodes;
}

std::shared_ptr<HandleCtx> CacheConnector::metaSync(
    StringPtr, bool, kestrun::protocol::type::RequestHeaderProtoPtr) {
    return std::make_shared<HandleCtx>(-1, "metaSync is not support for local cache");
}

std::shared_ptr<HandleCtx> CacheConnector::atomicCache(
    kestrun::protocol::type::CltAtomicCacheRequestProtoPtr) {
    return std::make_shared<HandleCtx>(-1, "atomicCache is not support for local cache");
}

// Refuses with -1 after a warning and leaves `buffer` unwritten.
int32_t CacheConnector::sliceletRead(std::shared_ptr<InodeInfo>, int64_t, int64_t, char*) {
    KLOG(WARNING) << "slice read is not support for local cache";
    return -1;
}

int32_t CacheConnector::sliceletCache(CacheFileListPtr,
                                      kestrun::protocol::type::RequestHeaderProtoPtr) {
    KLOG(WARNING) << "slice cache is not support for local cache";
    return -1;
}

// This factory and the three that follow return null, which tells callers the connector has no
// such component.
std::shared_ptr<BlockletCacheReader> CacheConnector::createBlockletCacheReader(
    std::shared_ptr<ReadCacheContext>) {
    return nullptr;
}

int32_t CacheConnector::cache(CacheFileListPtr, kestrun::protocol::type::RequestHeaderProtoPtr,
                              bool, int32_t) {
    KLOG(WARNING) << "cache is not supported by this cache connector";
    return -1;
}

std::shared_ptr<BlockletLocationFetcher> CacheConnector::createBlockletLocationFetcher(
    std::shared_ptr<ReadCacheContext>) {
    return nullptr;
}

std::shared_ptr<OnReadCacheWriter> CacheConnector::createOnReadCacheWriter(
    std::shared_ptr<WriteCacheContext>) {
    return nullptr;
}

std::shared_ptr<OnWriteCacheWriter> CacheConnector::createOnWriteCacheWriter(
    std::shared_ptr<WriteCacheContext>) {
    return nullptr;
}
