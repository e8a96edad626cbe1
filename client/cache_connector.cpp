// The refusing defaults of the cache connector's management operations.

#include "client/cache_connector.h"

#include "backend/handle_ctx.h"
#include "common/kestrun_log_message.h"

std::shared_ptr<HandleCtx> CacheConnector::getFileId(
    std::shared_ptr<InodeInfo>, kestrun::protocol::type::RequestHeaderProtoPtr) {
    return std::make_shared<HandleCtx>(-1, "getFileId is not supported by this cache connector");
}

std::shared_ptr<HandleCtx> CacheConnector::metaSync(
    StringPtr, bool, kestrun::protocol::type::RequestHeaderProtoPtr) {
    return std::make_shared<HandleCtx>(-1, "metaSync is not support for local cache");
}

std::shared_ptr<HandleCtx> CacheConnector::atomicCache(
    kestrun::protocol::type::CltAtomicCacheRequestProtoPtr) {
    return std::make_shared<HandleCtx>(-1, "atomicCache is not support for local cache");
}

int32_t CacheConnector::sliceletCache(CacheFileListPtr,
                                      kestrun::protocol::type::RequestHeaderProtoPtr) {
    KLOG(WARNING) << "slice cache is not support for local cache";
    return -1;
}

int32_t CacheConnector::cache(CacheFileListPtr, kestrun::protocol::type::RequestHeaderProtoPtr,
                              bool, int32_t) {
    KLOG(WARNING) << "cache is not supported by this cache connector";
    return -1;
}
