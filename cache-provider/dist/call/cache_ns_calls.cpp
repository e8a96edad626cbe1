/*
 * Implements the namespace-service calls. Each constructor sets the method code, builds the
 * request proto from the encoded header and its own fields, and encodes it once into `_request`.
 * execute then sends it through the connector's NssRpcClient. Each processReply override decodes
 * the reply and stores the fields the caller reads before passing the raw reply to
 * CacheCallBase::processReply, which wakes the waiter. A reply it cannot use goes to processError
 * with ErrorCode::kInternalServerError instead. The proxy-nodes call is the exception: it
 * completes normally even when it decodes no nodes.
 */
#include "cache-provider/dist/call/cache_ns_calls.h"

#include <string>

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/nss_rpc_client.h"
#include "common/error_msg.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_async_meta_sync_reply_proto.h"
#include "common/generated/nss_async_meta_sync_request_proto.h"
#include "common/generated/nss_atomic_cache_reply_proto.h"
#include "common/generated/nss_atomic_cache_request_proto.h"
#include "common/generated/nss_data_cache_filelet_open_reply_proto.h"
#include "common/generated/nss_data_cache_filelet_open_request_proto.h"
#include "common/generated/nss_get_blocklet_reply_proto.h"
#include "common/generated/nss_get_blocklet_request_proto.h"
#include "common/generated/nss_proxy_nodes_reply_proto.h"
#include "common/generated/nss_proxy_nodes_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/simple_blocklet_info_list_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"

namespace pt = kestrun::protocol::type;

namespace {

// Keeps log lines readable when the blob id is null.
const char* orNull(const StringPtr& s) { return s ? s->c_str() : "<null>"; }

// Completes the call through processError rather than processReply, so the waiter wakes with an
// error code.
void failBadReply(CacheCallBase& call, const char* text) {
    call.processError(ErrorCode::kInternalServerError, std::make_shared<std::string>(text));
}

}  // namespace

// Without a header, null bytes are set in the request.
StringPtr cacheHeaderBytes(const CacheRequestHeaderPtr& header) {
    return header ? header->encode() : nullptr;
}

void CacheNsCall::execute() {
    // Same routing as SimpleCache2NssCall: with no connector or client, the call fails at once
    // with kNoCacheNssClientText.
    std::shared_ptr<NssRpcClient> client = _connector ? _connector->getNssClient() : nullptr;
    if (!client) {
        failUnsent(*this, kNoCacheNssClientText);
        return;
    }
    client->doCall(shared_from_this());
}

cacheAskBlockletsCall::cacheAskBlockletsCall(std::shared_ptr<DistCacheConnector> connector,
                                             StringPtr blob, int start, int end,
                                             const CacheRequestHeaderPtr& header)
    : CacheNsCall(std::move(connector)), blobId(std::move(blob)), startBlocklet(start),
      endBlocklet(end) {
    _method = kNssAskBlocklets;
    pt::NssGetBlockletRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    // A null blob id leaves the inode id unset in the request.
    if (blobId) request.setInodeId(blobId);
    request.setStartIndex(startBlocklet);
    request.setEndIndex(endBlocklet);
    _request = request.encode();
}

void cacheAskBlockletsCall::processReply(StringPtr reply) {
    pt::SimpleBlockletInfoListProtoPtr list;
    // A null reply and a reply that fails to decode both leave `list` null.
    if (auto decoded = reply ? pt::NssGetBlockletReplyProto::fromData(reply) : nullptr) {
        list = decoded->getBlocklets();
    }
    if (!list) {
        KLOG(WARNING) << "Failed to parse blocklet reply from namespace for inode " << orNull(blobId)
                      << ", will mock QOR locations";
        failBadReply(*this, kBadBlockletReplyText);
        return;
    }
    const auto& infos = list->getBlocklets();
    // The difference is taken in 64 bits, so it cannot overflow. For start 4 and end 10 exactly 6
    // records must come back, describing blocklets 4 to 9.
    const int64_t expected = static_cast<int64_t>(endBlocklet) - startBlocklet;
    // A missing list or any other count is treated like an unparsable reply.
    if (!infos || static_cast<int64_t>(infos->size()) != expected) {
        KLOG(WARNING) << "Blocklet reply from namespace for inode " << orNull(blobId)
                      << " does not match request number, will mock QOR locations";
        failBadReply(*this, kBadBlockletReplyText);
        return;
    }
    // blockletInfos is set before the waiter is woken, so the caller reads it once the wait
    // returns.
    blockletInfos = infos;
    CacheCallBase::processReply(std::move(reply));
}

cacheDataOpenCall::cacheDataOpenCall(std::shared_ptr<DistCacheConnector> connector,
                                     std::shared_ptr<InodeInfo> inode,
                                     const CacheRequestHeaderPtr& header)
    : CacheNsCall(std::move(connector)) {
    _method = kNssDataCacheOpen;
    pt::NssDataCacheFileletOpenRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    // Without an inode, the request carries only the header.
    if (inode) {
        if (inode->fileName) request.setFileName(inode->fileName);
        request.setStatusData(inode->encodeForRpc());
    }
    _request = request.encode();
}

void cacheDataOpenCall::processReply(StringPtr reply) {
    pt::FileletStatusProtoPtr status;
    if (auto decoded = reply ? pt::NssDataCacheFileletOpenReplyProto::fromData(reply) : nullptr) {
        status = decoded->getStatus();
    }
    std::shared_ptr<InodeInfo> info = status ? InodeInfo::convertFrom(status) : nullptr;
    // A status that decodes but has no file id counts as unusable.
    if (!info || !info->fileId) {
        KLOG(WARNING) << "Data cache open reply from namespace carries no usable file status";
        failBadReply(*this, kBadOpenReplyText);
        return;
    }
    // fileInfo is set before the waiter wakes.
    fileInfo = std::move(info);
    CacheCallBase::processReply(std::move(reply));
}

cacheProxyNodesCall::cacheProxyNodesCall(std::shared_ptr<DistCacheConnector> connector,
                                         const CacheRequestHeaderPtr& header,
                                         StringPtr storageTransferAddress)
    : CacheNsCall(std::move(connector)) {
    _method = kNssProxyNodes;
    pt::NssProxyNodesRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    if (storageTransferAddress) request.setLocalNode(storageTransferAddress);
    _request = request.encode();
}

void cacheProxyNodesCall::processReply(StringPtr reply) {
    // No failure path here: a missing or undecodable reply still completes with code 0, and
    // proxyNodes keeps whatever was last set.
    if (auto decoded = reply ? pt::NssProxyNodesReplyProto::fromData(reply) : nullptr) {
        proxyNodes = decoded->getNodes();
    }
    CacheCallBase::processReply(std::move(reply));
}

cacheAtomicCacheCall::cacheAtomicCacheCall(std::shared_ptr<DistCacheConnector> connector,
                                           const pt::NssAtomicCacheRequestProtoPtr& request)
    : CacheNsCall(std::move(connector)) {
    _method = kNssAtomicCache;
    // With a null request, `_request` stays null.
    if (request) _request = request->encode();
}

void cacheAtomicCacheCall::processReply(StringPtr reply) {
    auto decoded = reply ? pt::NssAtomicCacheReplyProto::fromData(reply) : nullptr;
    if (!decoded) {
        failBadReply(*this, kBadAtomicReplyText);
        return;
    }
    atomicCacheReply = std::move(decoded);
    CacheCallBase::processReply(std::move(reply));
}

cacheMetaSyncCall::cacheMetaSyncCall(std::shared_ptr<DistCacheConnector> connector,
                                     const StringPtr& path, bool recursive,
                                     const CacheRequestHeaderPtr& header)
    : CacheNsCall(std::move(connector)) {
    _method = kNssAsyncMetaSync;
    pt::NssAsyncMetaSyncRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    // The "add" operation starts a sync; the progress call below sends "progress" with the task id
    // instead.
    request.setOperation(std::make_shared<std::string>("add"));
    if (path) request.setPath(path);
    // The recursive flag is sent as the sync flag.
    request.setSyncFlag(recursive);
    _request = request.encode();
}

void cacheMetaSyncCall::processReply(StringPtr reply) {
    auto decoded = reply ? pt::NssAsyncMetaSyncReplyProto::fromData(reply) : nullptr;
    StringPtr id = decoded ? decoded->getTaskId() : nullptr;
    // An empty task id is rejected like a missing one, because the progress call needs it.
    if (!id || id->empty()) {
        failBadReply(*this, kBadMetaSyncReplyText);
        return;
    }
    syncId = std::move(id);
    CacheCallBase::processReply(std::move(reply));
}

cacheMetaSyncProgressCall::cacheMetaSyncProgressCall(std::shared_ptr<DistCacheConnector> connector,
                                                     const StringPtr& id,
                                                     const CacheRequestHeaderPtr& header)
    : CacheNsCall(std::move(connector)) {
    _method = kNssAsyncMetaSync;
    pt::NssAsyncMetaSyncRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    request.setOperation(std::make_shared<std::string>("progress"));
    if (id) request.setTaskId(id);
    // Progress queries always send the sync flag as false.
    request.setSyncFlag(false);
    _request = request.encode();
}

void cacheMetaSyncProgressCall::processReply(StringPtr reply) {
    auto decoded = reply ? pt::NssAsyncMetaSyncReplyProto::fromData(reply) : nullptr;
    if (!decoded) {
        failBadReply(*this, kBadMetaSyncReplyText);
        return;
    }
    // The three fields are copied from the reply before the waiter wakes.
    finished = decoded->getFinished();
    syncedDirCount = decoded->getSyncedDirCount();
    syncedFileCount = decoded->getSyncedFileCount();
    CacheCallBase::processReply(std::move(reply));
}
