/*
 * Implements the storage-transfer-service calls. Local calls go through the connector's local
 * StsRpcClient; node calls go to the client the connector returns for `nodeAddress`. Most
 * constructors set the method code and encode the request at once. Register-blocklets is
 * different: it collects entries through addRegisterInfo and encodes only in execute. Each
 * processReply override decodes the reply, then either stores what the caller reads and completes
 * through CacheCallBase::processReply, or completes through processError. The write-dir call
 * completes normally even on a bad reply, leaving writeDir null.
 */
#include "cache-provider/dist/call/cache_sts_calls.h"

#include <string>

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/sts_rpc_client.h"
#include "client/reading_slot.h"
#include "common/error_msg.h"
#include "common/generated/blocklet_partition_infos_proto.h"
#include "common/generated/blocklet_register_info_proto.h"
#include "common/generated/blocklet_register_infos_proto.h"
#include "common/generated/dynamic_cache_blocklet_proto.h"
#include "common/generated/read_blocklet_lock_list_proto.h"
#include "common/generated/read_blocklet_lock_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/short_circuit_read_blocklet_reply_proto.h"
#include "common/generated/short_circuit_read_blocklet_request_proto.h"
#include "common/generated/sts_add_blacklist_path_request_proto.h"
#include "common/generated/sts_dynamic_cache_request_proto.h"
#include "common/generated/sts_register_blocklets_reply_proto.h"
#include "common/generated/sts_register_blocklets_request_proto.h"
#include "common/generated/sts_release_read_lock_request_proto.h"
#include "common/generated/sts_renew_read_lock_reply_proto.h"
#include "common/generated/sts_renew_read_lock_request_proto.h"
#include "common/generated/sts_short_circuit_read_reply_proto.h"
#include "common/generated/sts_short_circuit_read_request_proto.h"
#include "common/generated/sts_write_dir_reply_proto.h"
#include "common/generated/sts_write_dir_request_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"

namespace pt = kestrun::protocol::type;

namespace {

void failStsReply(CacheCallBase& call, int32_t code, const char* text) {
    call.processError(code, std::make_shared<std::string>(text));
}

// 8 × 1024 × 1024 = 8388608 bytes per blocklet, used by blockletLength.
constexpr uint64_t kBlockletBytes = 8ull * 1024 * 1024;

}  // namespace

void CacheLocalStsCall::execute() {
    std::shared_ptr<StsRpcClient> client = _connector ? _connector->getLocalStsClient() : nullptr;
    if (!client) {
        // No local client: the call fails at once on the caller's thread.
        failUnsent(*this, kNoLocalStsClientText);
        return;
    }
    client->doCall(shared_from_this());
}

void CacheNodeStsCall::execute() {
    // A call without a connector or without a node address fails at once, before any client is
    // looked up.
    if (!_connector || !nodeAddress) {
        failUnsent(*this, kNoCacheStsClientText);
        return;
    }
    // The connector supplies the client for this node address.
    std::shared_ptr<StsRpcClient> client = _connector->getStsRpcClient(nodeAddress);
    KVLOG(99) << "Get rpc client to sts " << *nodeAddress << ": " << client.get();
    client->doCall(shared_from_this());
}

cacheShortCircuitReadCall::cacheShortCircuitReadCall(std::shared_ptr<DistCacheConnector> connector,
                                                     const std::shared_ptr<BlockletList>& blocklets,
                                                     bool checkThumbnail,
                                                     const CacheRequestHeaderPtr& header)
    : CacheLocalStsCall(std::move(connector)) {
    _method = kStsShortCircuitRead;
    pt::StsShortCircuitReadRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    request.setCheckThumbnail(checkThumbnail);
    // With null blocklets, an empty list is sent.
    request.setBlocklets(blocklets ? blocklets : std::make_shared<BlockletList>());
    _request = request.encode();
}

void cacheShortCircuitReadCall::processReply(StringPtr reply) {
    // An empty reply is treated like one that fails to decode.
    auto decoded = reply && !reply->empty() ? pt::StsShortCircuitReadReplyProto::fromData(reply)
                                            : nullptr;
    if (decoded) blockletReplies = decoded->getBlocklets();
    // A reply that decodes but holds no blocklets also fails with kInternalServerError.
    if (!blockletReplies || blockletReplies->empty()) {
        failStsReply(*this, ErrorCode::kInternalServerError,
                     "Failed to parse short circuit read reply");
        return;
    }
    CacheCallBase::processReply(std::move(reply));
}

cacheRenewReadLockCall::cacheRenewReadLockCall(std::shared_ptr<DistCacheConnector> connector,
                                               const StringPtr& blockletId,
                                               const std::shared_ptr<ReadingSlot>& slot,
                                               const CacheRequestHeaderPtr& header)
    : CacheLocalStsCall(std::move(connector)) {
    _method = kStsRenewReadLock;
    pt::StsRenewReadLockRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    if (blockletId) request.setBlockletId(blockletId);
    if (slot) request.setReadLockData(slot->encode());
    _request = request.encode();
}

void cacheRenewReadLockCall::processReply(StringPtr reply) {
    auto decoded =
        reply && !reply->empty() ? pt::StsRenewReadLockReplyProto::fromData(reply) : nullptr;
    // renewedLock is read only when the reply carries lock data; otherwise it stays null and the
    // call fails.
    if (decoded && decoded->getReadLockData()) renewedLock = decoded->getReadLock();
    if (!renewedLock) {
        failStsReply(*this, ErrorCode::kInternalServerError,
                     "Failed to parse renew read lock reply");
        return;
    }
    CacheCallBase::processReply(std::move(reply));
}

cacheReleaseReadLockCall::cacheReleaseReadLockCall(
    std::shared_ptr<DistCacheConnector> connector,
    const std::shared_ptr<std::vector<std::shared_ptr<ReadingSlot>>>& slots,
    const CacheRequestHeaderPtr& header)
    : CacheLocalStsCall(std::move(connector)) {
    _method = kStsReleaseReadLock;
    KVLOG(99) << "Release read lock, number " << (slots ? slots->size() : 0);
    auto locks = std::make_shared<std::vector<pt::ReadBlockletLockProtoPtr>>();
    if (slots) {
        for (const auto& slot : *slots) {
            // Null slots are skipped, so the list can be shorter than `slots`.
            if (slot) locks->push_back(slot->toProto());
        }
    }
    pt::ReadBlockletLockListProto list;
    list.setLocks(locks);
    pt::StsReleaseReadLockRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    // The lock list is encoded on its own and set as nested bytes of the request.
    request.setReadLocksData(list.encode());
    _request = request.encode();
}

cacheGetWriteDirCall::cacheGetWriteDirCall(std::shared_ptr<DistCacheConnector> connector,
                                           const CacheRequestHeaderPtr& header)
    : CacheLocalStsCall(std::move(connector)) {
    _method = kStsGetWriteDir;
    pt::StsWriteDirRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    _request = request.encode();
}

void cacheGetWriteDirCall::processReply(StringPtr reply) {
    // This call never fails on its reply: a bad or empty reply only logs, and the call completes
    // with code 0.
    auto decoded = reply && !reply->empty() ? pt::StsWriteDirReplyProto::fromData(reply) : nullptr;
    if (!decoded) {
        KLOG(WARNING) << "Failed to parse reply for get write dir";
    } else {
        writeDir = decoded->getWriteDir();
        if (!writeDir) KLOG(WARNING) << "Received write dir is null";
    }
    CacheCallBase::processReply(std::move(reply));
}

cacheRegisterBlockletsCall::cacheRegisterBlockletsCall(std::shared_ptr<DistCacheConnector> connector,
                                                       const StringPtr& path,
                                                       pt::LocalReplicaPolicy policy,
                                                       const CacheRequestHeaderPtr& header)
    : CacheLocalStsCall(std::move(connector)),
      requestHeader(header),
      registerInfos(std::make_shared<pt::BlockletRegisterInfosProto>()),
      blockletIds(std::make_shared<StringPtrList>()),
      blockletLengths(std::make_shared<std::vector<int64_t>>()),
      containerPath(path) {
    _method = kStsRegisterBlocklets;
    if (path) registerInfos->setPath(path);
    registerInfos->setReplicaPolicy(policy);
    // Starts with an empty list, so addRegisterInfo can always dereference getInfos.
    registerInfos->setInfos(std::make_shared<std::vector<pt::BlockletRegisterInfoProtoPtr>>());
}

void cacheRegisterBlockletsCall::addRegisterInfo(const pt::BlockletRegisterInfoProtoPtr& info) {
    if (!info) return;
    // Builds a new vector from the current entries plus `info` and sets it; the earlier vector is
    // left unchanged.
    auto infos = std::make_shared<std::vector<pt::BlockletRegisterInfoProtoPtr>>(
        *registerInfos->getInfos());
    infos->push_back(info);
    registerInfos->setInfos(infos);
    // blockletIds and blockletLengths grow in the same order as the entries, so index k in each
    // describes the same blocklet.
    blockletIds->push_back(info->getBlockletId());
    blockletLengths->push_back(info->getSize());
}

void cacheRegisterBlockletsCall::execute() {
    // The request is encoded here, not in the constructor, so it includes every entry added before
    // execute. Entries added afterwards are not sent.
    pt::StsRegisterBlockletsRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(requestHeader));
    request.setRegisterInfosData(registerInfos->encode());
    _request = request.encode();
    CacheLocalStsCall::execute();
}

void cacheRegisterBlockletsCall::processReply(StringPtr reply) {
    auto decoded = reply && !reply->empty() ? pt::StsRegisterBlockletsReplyProto::fromData(reply)
                                            : nullptr;
    if (!decoded) {
        // An undecodable reply fails with kFlatbufferCorrupted rather than kInternalServerError.
        failStsReply(*this, ErrorCode::kFlatbufferCorrupted,
                     "corrupt reply of register blocklets reply");
        return;
    }
    // Without partition data in the reply, partitionInfos is left as it was and the call still
    // succeeds.
    if (decoded->getPartitionInfosData()) partitionInfos = decoded->getPartitionInfos();
    CacheCallBase::processReply(std::move(reply));
}

cacheAddBlacklistPathCall::cacheAddBlacklistPathCall(std::shared_ptr<DistCacheConnector> connector,
                                                     const StringPtr& path,
                                                     const CacheRequestHeaderPtr& header)
    : CacheLocalStsCall(std::move(connector)) {
    _method = kStsAddBlacklistPath;
    // The path sent is the result of applying getParent to `path` twice.
    StringPtr dir = path ? KestrunUtil::getParent(KestrunUtil::getParent(path)) : nullptr;
    pt::StsAddBlacklistPathRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    // A null path, or a null result from getParent, sends an empty path.
    request.setPath(dir ? dir : std::make_shared<std::string>());
    _request = request.encode();
}

int32_t cacheDynamicCacheCall::blockletLength(uint64_t fileSize, uint64_t index) {
    const uint64_t start = index * kBlockletBytes;
    // The length is clamped at zero past the end. For a 20 MiB file: index 0 gives 8388608, index
    // 2 starts at 16 MiB and gives 4194304, and index 3 starts past the end and gives 0.
    const uint64_t rest = fileSize > start ? fileSize - start : 0;
    return static_cast<int32_t>(rest < kBlockletBytes ? rest : kBlockletBytes);
}

cacheDynamicCacheCall::cacheDynamicCacheCall(std::shared_ptr<DistCacheConnector> connector,
                                             const StringPtr& fileName, const StringPtr& fileId,
                                             const CacheRequestHeaderPtr& header,
                                             const std::shared_ptr<BlockletList>& blocklets,
                                             StringPtr node)
    : CacheNodeStsCall(std::move(connector)) {
    _method = kStsDynamicCache;
    // nodeAddress decides which node's client execute uses.
    nodeAddress = std::move(node);
    pt::StsDynamicCacheRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(header));
    if (fileName) request.setPath(fileName);
    if (fileId) request.setFileId(fileId);
    request.setBlocklets(blocklets ? blocklets : std::make_shared<BlockletList>());
    _request = request.encode();
}

clBatchCacheFileletCall::clBatchCacheFileletCall(std::shared_ptr<DistCacheConnector> connector)
    : CacheNodeStsCall(std::move(connector)) {
    // Only the method is set here; this constructor encodes no request.
    _method = kStsBatchCacheFilelet;
}

void clBatchCacheFileletCall::processReply(StringPtr reply) {
    // The base stores the reply and wakes the waiter before the log line.
    CacheCallBase::processReply(std::move(reply));
    KVLOG(99) << "Received batch cache reply";
}

void clBatchCacheFileletCall::processError(int32_t code, StringPtr message) {
    // The text is copied first, because `message` is moved into the base call.
    const std::string text = message ? *message : std::string("<null>");
    CacheCallBase::processError(code, std::move(message));
    KLOG(WARNING) << "Received batch cache reply with error " << text;
}
