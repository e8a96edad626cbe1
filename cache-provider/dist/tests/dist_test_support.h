#pragma once

// Shared pieces of the distributed cache's tests: a raw cache call, a bounded wait, a connector
// over fake services.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cache-provider/dist/cache_call_base.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "client/client_metrics_service.h"
#include "client/memory_buffer_manager.h"
#include "common/tests/time_scale.h"
#include "rpc/iobuf.h"

namespace kestrun::testing::dist {

// A call with a given method and request bytes, sent by whoever the test hands it to. Data
// replies are kept apart from processReply.
class RawCacheCall : public CacheCallBase {
  public:
    RawCacheCall(int32_t method, std::string bytes, uint64_t callId = 0)
        : CacheCallBase(nullptr) {
        _method = method;
        if (!bytes.empty()) _request = std::make_shared<std::string>(std::move(bytes));
        _requestId = callId;
    }
    void processBlockletReply(rpc::IOBuf& data) override {
        blockletData = data.to_string();
        blockletReplies++;
        _waiter.notify();
    }
    std::string blockletData;
    int blockletReplies = 0;
};

// True when the call completed within the (scaled) bound.
inline bool completes(CacheCallBase& call, int seconds = 10) {
    return !call._waiter.wait_for(std::chrono::seconds(seconds * kestrun::testing::timeScale()));
}

inline std::shared_ptr<DistCacheConnector> makeConnector(const std::string& nss,
                                                         const std::string& sts,
                                                         DistCacheConnectorSettings s = {},
                                                         int32_t timeoutMs = 10000,
                                                         std::shared_ptr<ClientMetricsService>
                                                             metrics = nullptr) {
    s.channelSetup.attempts = 1;
    s.channelSetup.pause = std::chrono::milliseconds(1);
    auto connector = std::make_shared<DistCacheConnector>(std::move(s));
    auto options = std::make_shared<CacheConnectorOptions>();
    options->nsRpcAddress = std::make_shared<std::string>(nss);
    options->stsRpcAddress = std::make_shared<std::string>(sts);
    options->rpcTimeoutMs = timeoutMs;
    options->bufferManager =
        std::make_shared<MemoryBufferManager>(MemoryBufferManager::kMinCapacity, 0.9f);
    options->metricsService = std::move(metrics);
    connector->init(options);
    return connector;
}

}  // namespace kestrun::testing::dist
