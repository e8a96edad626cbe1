#pragma once

// NssRpcClient: the distributed cache's client of the namespace service. One ActiveStandbyChannel
// over every configured address carries all cache calls to the service; `doCall` sends one call
// and returns at once. A failed attempt is sent again at once for codes up to 3999 and 27000-27099,
// at most three attempts in all (the channel avoids the address that failed); the outcome reaches
// the call's processReply or processError exactly once on an RPC thread. Without a usable address
// the client has no stub and completes every call at once, on the caller's thread, with 23005.

#include <cstdint>
#include <memory>

#include "client/rpc_service.h"
#include "client/service_rpc_client.h"
#include "common/string_ptr.h"

class CacheCallBase;

inline constexpr const char* kNoCacheNssClientText = "Failed to get CacheNssRpcClient";

class NssRpcClient : public RpcService {
  public:
    // `addresses`: "host:port" entries separated by ","; `rpcTimeoutMs` bounds one attempt.
    NssRpcClient(StringPtr addresses, int32_t rpcTimeoutMs, NamespaceChannelSetup setup = {});
    ~NssRpcClient() override;

    void doCall(const std::shared_ptr<CacheCallBase>& call);
    bool hasStub() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl;
};
