#pragma once

// The cache calls to a cache node's storage service, sent once by an StsRpcClient (call id 0):
//   to the local node's storage service (23005 at once when the connector has no client for it):
//     cacheShortCircuitReadCall   2010  slots, read locks and thumbnails of local blocklets
//     cacheRenewReadLockCall      2005  a new lock for an old one
//     cacheReleaseReadLockCall    2004  gives locks back
//     cacheGetWriteDirCall        2011  the directory for a new container file
//     cacheRegisterBlockletsCall  2009  registers a filled container, request built at execute
//     cacheAddBlacklistPathCall   2012  reports a failing directory
//   to a named node (DistCacheConnector::getStsRpcClient):
//     cacheDynamicCacheCall       2015  asks the node to load blocklets itself
//     clBatchCacheFileletCall     2014  batch caching of files and its progress (request set by
//                                       the caller)

#include <cstdint>
#include <memory>
#include <vector>

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "common/generated/message_enums.h"
#include "common/generated/protos_fwd.h"

class ReadingSlot;

inline constexpr int32_t kStsReleaseReadLock = 2004;
inline constexpr int32_t kStsRenewReadLock = 2005;
inline constexpr int32_t kStsRegisterBlocklets = 2009;
inline constexpr int32_t kStsShortCircuitRead = 2010;
inline constexpr int32_t kStsGetWriteDir = 2011;
inline constexpr int32_t kStsAddBlacklistPath = 2012;
inline constexpr int32_t kStsBatchCacheFilelet = 2014;
inline constexpr int32_t kStsDynamicCache = 2015;

inline constexpr const char* kNoLocalStsClientText =
    "Local storage RPC client is not initialized for this cache";

// Sent through the connector's client of the local node's storage service.
class CacheLocalStsCall : public CacheCallBase {
  public:
    using CacheCallBase::CacheCallBase;
    void execute() override;
};

// Sent through the connector's client of `nodeAddress`.
class CacheNodeStsCall : public CacheCallBase {
  public:
    using CacheCallBase::CacheCallBase;
    void execute() override;

    StringPtr nodeAddress;
};

class cacheShortCircuitReadCall : public CacheLocalStsCall {
  public:
    using BlockletList =
        std::vector<kestrun::protocol::type::ShortCircuitReadBlockletRequestProtoPtr>;
    cacheShortCircuitReadCall(std::shared_ptr<DistCacheConnector> connector,
                              const std::shared_ptr<BlockletList>& blocklets, bool checkThumbnail,
                              const CacheRequestHeaderPtr& header);
    // Fails with 23001 unless the reply answers at least one blocklet.
    void processReply(StringPtr reply) override;

    std::shared_ptr<std::vector<kestrun::protocol::type::ShortCircuitReadBlockletReplyProtoPtr>>
        blockletReplies;
};

class cacheRenewReadLockCall : public CacheLocalStsCall {
  public:
    cacheRenewReadLockCall(std::shared_ptr<DistCacheConnector> connector,
                           const StringPtr& blockletId, const std::shared_ptr<ReadingSlot>& slot,
                           const CacheRequestHeaderPtr& header);
    // Fails with 23001 unless the reply carries a lock that verifies.
    void processReply(StringPtr reply) override;

    kestrun::protocol::type::ReadBlockletLockProtoPtr renewedLock;
};

class cacheReleaseReadLockCall : public CacheLocalStsCall {
  public:
    // Null slots are skipped; a null list sends an empty lock list.
    cacheReleaseReadLockCall(std::shared_ptr<DistCacheConnector> connector,
                             const std::shared_ptr<std::vector<std::shared_ptr<ReadingSlot>>>& slots,
                             const CacheRequestHeaderPtr& header);
};

class cacheGetWriteDirCall : public CacheLocalStsCall {
  public:
    cacheGetWriteDirCall(std::shared_ptr<DistCacheConnector> connector,
                         const CacheRequestHeaderPtr& header);
    // Never an error of its own: a reply without a directory leaves writeDir null.
    void processReply(StringPtr reply) override;

    StringPtr writeDir;
};

class cacheRegisterBlockletsCall : public CacheLocalStsCall {
  public:
    cacheRegisterBlockletsCall(std::shared_ptr<DistCacheConnector> connector,
                               const StringPtr& containerPath,
                               kestrun::protocol::type::LocalReplicaPolicy policy,
                               const CacheRequestHeaderPtr& header);
    // Before execute only; null is ignored.
    void addRegisterInfo(const kestrun::protocol::type::BlockletRegisterInfoProtoPtr& info);
    // Builds the request from what was added, then sends it.
    void execute() override;
    // 23007 for a reply that does not decode; a reply without partition infos succeeds.
    void processReply(StringPtr reply) override;

    CacheRequestHeaderPtr requestHeader;
    kestrun::protocol::type::BlockletRegisterInfosProtoPtr registerInfos;
    kestrun::protocol::type::BlockletPartitionInfosProtoPtr partitionInfos;
    StringPtrListPtr blockletIds;
    std::shared_ptr<std::vector<int64_t>> blockletLengths;
    StringPtr containerPath;
};

class cacheAddBlacklistPathCall : public CacheLocalStsCall {
  public:
    // Reports the directory two levels above `path` (the container's data directory).
    cacheAddBlacklistPathCall(std::shared_ptr<DistCacheConnector> connector, const StringPtr& path,
                              const CacheRequestHeaderPtr& header);
};

class cacheDynamicCacheCall : public CacheNodeStsCall {
  public:
    using BlockletList = std::vector<kestrun::protocol::type::DynamicCacheBlockletProtoPtr>;
    cacheDynamicCacheCall(std::shared_ptr<DistCacheConnector> connector, const StringPtr& fileName,
                          const StringPtr& fileId, const CacheRequestHeaderPtr& header,
                          const std::shared_ptr<BlockletList>& blocklets, StringPtr node);
    // The length of blocklet `index` of a file of `fileSize` bytes: the rest of the file from
    // the blocklet's start, at most 8 MiB.
    static int32_t blockletLength(uint64_t fileSize, uint64_t index);
};

class clBatchCacheFileletCall : public CacheNodeStsCall {
  public:
    explicit clBatchCacheFileletCall(std::shared_ptr<DistCacheConnector> connector);
    void processReply(StringPtr reply) override;
    void processError(int32_t code, StringPtr message) override;
};
