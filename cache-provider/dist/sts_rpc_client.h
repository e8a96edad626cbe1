#pragma once

// StsRpcClient: the client of one cache node's storage service. `doCall` sends a cache call once
// (no retry) and returns at once; the outcome reaches the call exactly once on an RPC thread. A
// client whose channel could not be set up has no stub and completes every call at once with
// 23005.

#include <cstdint>
#include <memory>

#include "client/rpc_service.h"
#include "common/string_ptr.h"

class CacheCallBase;

inline constexpr const char* kNoCacheStsClientText = "Failed to get CacheStsVUredaz";

class StsRpcClient : public RpcService {
  public:
    // `address`: the node's storage service, "host:port".
    StsRpcClient(StringPtr address, int32_t rpcTimeoutMs);
    ~StsRpcClient() override;

    void doCall(const std::shared_ptr<CacheCallBase>& call);
    bool hasStub() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl;
};
