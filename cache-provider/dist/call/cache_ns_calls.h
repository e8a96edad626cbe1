#pragma once

// The cache calls to the namespace service, all sent by the connector's NssRpcClient (call id 0,
// up to three attempts):
//   cacheAskBlockletsCall      1005  where the blocklets of a window of a cached file are held
//   cacheProxyNodesCall        2011  the nodes that take this client's replicas
//   cacheDataOpenCall          3019  opens a file for the data cache; its file status
//   cacheAtomicCacheCall       3024  one step of an all-or-nothing caching task
//   cacheMetaSyncCall          3023  starts an asynchronous metadata sync ("add")
//   cacheMetaSyncProgressCall  3023  its progress ("progress")
// The request is encoded once, in the constructor. A reply the call cannot use completes it with
// 23001 where the caller would otherwise read a missing message (ask blocklets, data-cache open,
// atomic cache, metadata sync); a proxy-nodes reply without nodes completes with 0 and no nodes.

#include <cstdint>
#include <memory>
#include <vector>

#include "cache-provider/dist/cache_call_base.h"
#include "common/generated/protos_fwd.h"

class InodeInfo;

namespace kestrun::protocol::type {
class RequestHeaderProto;
}

using CacheRequestHeaderPtr = std::shared_ptr<kestrun::protocol::type::RequestHeaderProto>;

inline constexpr int32_t kNssAskBlocklets = 1005;
inline constexpr int32_t kNssProxyNodes = 2011;
inline constexpr int32_t kNssDataCacheOpen = 3019;
inline constexpr int32_t kNssAsyncMetaSync = 3023;
inline constexpr int32_t kNssAtomicCache = 3024;

// Texts of replies the calls cannot use (code 23001).
inline constexpr const char* kBadBlockletReplyText = "Failed to parse blocklet reply";
inline constexpr const char* kBadOpenReplyText = "Failed to parse data cache open reply";
inline constexpr const char* kBadAtomicReplyText = "Failed to parse atomic cache reply";
inline constexpr const char* kBadMetaSyncReplyText = "Failed to parse meta sync reply";

// The namespace-service calls' execute: doCall of the connector's NssRpcClient, or 23005 at once
// when there is none.
class CacheNsCall : public CacheCallBase {
  public:
    using CacheCallBase::CacheCallBase;
    void execute() override;
};

class cacheAskBlockletsCall : public CacheNsCall {
  public:
    cacheAskBlockletsCall(std::shared_ptr<DistCacheConnector> connector, StringPtr blobId,
                          int startBlocklet, int endBlocklet, const CacheRequestHeaderPtr& header);
    void processReply(StringPtr reply) override;

    StringPtr blobId;
    int startBlocklet = 0;
    int endBlocklet = 0;
    // Record i describes blocklet startBlocklet + i; null unless the call succeeded.
    std::shared_ptr<std::vector<kestrun::protocol::type::SimpleBlockletInfoProtoPtr>>
        blockletInfos;
};

class cacheDataOpenCall : public CacheNsCall {
  public:
    cacheDataOpenCall(std::shared_ptr<DistCacheConnector> connector,
                      std::shared_ptr<InodeInfo> inode, const CacheRequestHeaderPtr& header);
    void processReply(StringPtr reply) override;

    // The file status the service returned; set whenever the call succeeded.
    std::shared_ptr<InodeInfo> fileInfo;
};

class cacheProxyNodesCall : public CacheNsCall {
  public:
    cacheProxyNodesCall(std::shared_ptr<DistCacheConnector> connector,
                        const CacheRequestHeaderPtr& header, StringPtr storageTransferAddress);
    void processReply(StringPtr reply) override;

    // Node addresses separated by ";"; null when the reply had none.
    StringPtr proxyNodes;
};

class cacheAtomicCacheCall : public CacheNsCall {
  public:
    // `request` is filled by the caller (one step of the task).
    cacheAtomicCacheCall(std::shared_ptr<DistCacheConnector> connector,
                         const kestrun::protocol::type::NssAtomicCacheRequestProtoPtr& request);
    void processReply(StringPtr reply) override;

    // Set whenever the call succeeded.
    kestrun::protocol::type::NssAtomicCacheReplyProtoPtr atomicCacheReply;
};

class cacheMetaSyncCall : public CacheNsCall {
  public:
    cacheMetaSyncCall(std::shared_ptr<DistCacheConnector> connector, const StringPtr& path,
                      bool recursive, const CacheRequestHeaderPtr& header);
    void processReply(StringPtr reply) override;

    // The id of the started sync; set whenever the call succeeded.
    StringPtr syncId;
};

class cacheMetaSyncProgressCall : public CacheNsCall {
  public:
    cacheMetaSyncProgressCall(std::shared_ptr<DistCacheConnector> connector,
                              const StringPtr& syncId, const CacheRequestHeaderPtr& header);
    void processReply(StringPtr reply) override;

    bool finished = false;
    int32_t syncedDirCount = 0;
    int32_t syncedFileCount = 0;
};

// The encoded header, or null without one.
StringPtr cacheHeaderBytes(const CacheRequestHeaderPtr& header);
