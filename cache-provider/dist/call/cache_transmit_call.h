#pragma once

// cacheTransmitCall: the transmit stream of one file's blocklets to one remote cache node, over
// the node's transfer service (StreamRpcClient): one transmit RPC (method 3) per piece, then one
// close (method 4), every RPC carrying the call's random id, which names the stream. The owner
// sends one RPC at a time and waits on the call's waiter after each; each reply may carry the
// nodes' partition placements (`partitionInfos`).
//
// A piece travels as one transmit frame: its bytes, the StsTransmitBlockletRequest, a six-digit
// footer. The request's offset is the piece's place in the file (blocklet index x 8 MiB + its
// offset in the blocklet) as its low 32 bits; offsets of 2 GiB and more are narrowed, which is
// warned once per stream. Every RPC ends exactly once: failures before the RPC starts (no channel
// to the node, a piece whose bytes are missing) end it with 23001 (23000 for the piece).

#include <cstdint>
#include <memory>

#include "cache-provider/dist/cache_call_base.h"
#include "cache-provider/dist/stream_rpc_client.h"
#include "common/generated/protos_fwd.h"

class WriteCacheContext;
class InodeInfo;
struct CacheWriteRequest;

class cacheTransmitCall : public CacheCallBase {
  public:
    static constexpr int64_t kBlockletBytes = 8ll * 1024 * 1024;

    cacheTransmitCall(std::shared_ptr<DistCacheConnector> connector,
                      std::shared_ptr<WriteCacheContext> context, StringPtr nodeAddress);

    // Sends one piece; the outcome comes through processReply or processError.
    void transmitBlocklet(const std::shared_ptr<CacheWriteRequest>& request);
    // Closes the stream on the node.
    void close();

    // The frame of the current piece appended to `out`; false (nothing appended) when the piece
    // cannot be framed.
    bool prepareTransmitRequest(rpc::IOBuf& out);
    StringPtr prepareCloseRequest();
    // The piece's offset as sent: its place in the file, low 32 bits.
    static int32_t wireOffset(const StringPtr& blockletId, int64_t offsetInBlocklet,
                              bool* narrowed = nullptr);

    void processReply(StringPtr reply) override;
    void processError(int32_t code, StringPtr message) override;

    std::shared_ptr<InodeInfo> inode;
    StringPtr nodeAddress;
    std::shared_ptr<WriteCacheContext> context;
    std::shared_ptr<CacheWriteRequest> currentRequest;
    TransferContextPtr transferContext;
    int phase = 1;
    kestrun::protocol::type::BlockletPartitionInfosProtoPtr partitionInfos;

  private:
    bool narrowWarned_ = false;
};
