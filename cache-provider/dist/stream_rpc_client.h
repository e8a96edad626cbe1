#pragma once

// StreamRpcClient: the distributed cache's client of the cache nodes' transfer service. It keeps
// one context (channel and stub) per node address, the 100 most recently used, and sends every
// request asynchronously and once (no retry); the outcome reaches the calling cache call exactly
// once on an RPC thread.
//
// Two kinds of request: stream control (transmit 3, close transmit 4, close download 6), whose
// reply bytes are copied out and decompressed when tagged and go to processReply; and data
// (download 5, random download 7, slicelet 8), whose reply attachment goes as received, neither
// copied nor decompressed, to processBlockletReply. Failures go to processError with the RPC
// layer's code and text.
//
// A sending operation given an empty context throws std::runtime_error("Failed to initialize
// channel") before it sends anything and without completing the call; the caller completes it.
// Every request holds its context until it has completed, so an evicted context stays usable.
//
// Threads: any; the mutex guards only the context cache and is never held while a channel is
// set up or a request is sent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cache-provider/dist/rpc_client_context.h"
#include "client/kestrun_service.h"
#include "client/lru_cache.h"
#include "common/string_ptr.h"
#include "rpc/channel_options.h"

namespace dozurovera {
class TransferService_Stub;
}
namespace rpc {
class IOBuf;
}

class CacheCallBase;

using TransferContext = RpcClientContext<dozurovera::TransferService_Stub>;
using TransferContextPtr = std::shared_ptr<TransferContext>;

class StreamRpcClient : public KestrunService {
  public:
    static constexpr size_t kContextCapacity = 100;
    static constexpr int32_t kConnectTimeoutMs = 2000;

    explicit StreamRpcClient(int32_t rpcTimeoutMs, size_t contextCapacity = kContextCapacity);
    ~StreamRpcClient() override;

    void stop() override;

    // The context of a node address, made on first use; null (and nothing cached) when no
    // channel to it can be set up.
    TransferContextPtr initContext(const StringPtr& address);

    // Stream control: `body` (may be empty) is the whole request attachment.
    void transmit(const std::shared_ptr<CacheCallBase>& call, rpc::IOBuf body,
                  const TransferContextPtr& context);
    void closeTransmit(const std::shared_ptr<CacheCallBase>& call, const StringPtr& body,
                       const TransferContextPtr& context);
    // Only the envelope: the call id names the stream.
    void closeDownload(const std::shared_ptr<CacheCallBase>& call,
                       const TransferContextPtr& context);
    // Data: `body` is the encoded request.
    void download(const std::shared_ptr<CacheCallBase>& call, const StringPtr& body,
                  const TransferContextPtr& context);
    void randomDownload(const std::shared_ptr<CacheCallBase>& call, const StringPtr& body,
                        const TransferContextPtr& context);
    void getSlicelet(const std::shared_ptr<CacheCallBase>& call, const StringPtr& body,
                     const TransferContextPtr& context);

    size_t cachedContexts();

  private:
    void sendControl(int32_t method, const std::shared_ptr<CacheCallBase>& call, rpc::IOBuf body,
                     const TransferContextPtr& context);
    void sendData(int32_t method, const std::shared_ptr<CacheCallBase>& call,
                  const StringPtr& body, const TransferContextPtr& context);

    rpc::ChannelOptions options_;
    std::mutex mutex_;
    LRUCache<std::string, TransferContextPtr> contexts_;
};
