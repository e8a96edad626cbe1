#pragma once

// QorBrpcHttpClient: the plain-HTTP transport of the object-store SDK over the RPC layer's HTTP
// channels. Channels are not its own: the process-wide QorBrpcChannelPool keeps one selective
// channel per root URL (one sub channel per host of a path-style endpoint list), shared by every
// transport and replaced after it has been idle too long.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "qor/qor_transport.h"
#include "qor/torrimo_meta_client.h"
#include "rpc/channel_options.h"

namespace rpc {
class Controller;
class SelectiveChannel;
}  // namespace rpc

class QorBrpcChannelPool {
  public:
    QorBrpcChannelPool();
    ~QorBrpcChannelPool();

    // The pooled channel of `rootUrl`, built with the caller's options; null when none could be
    // made. A build that fails (a host that does not resolve) is not tried again for
    // kFailedBuildHoldMs: calls in that time fail at once, so the name is resolved once per
    // hold, not once per request, and the caller's own attempts bound the wait.
    std::shared_ptr<rpc::SelectiveChannel> getChannel(const std::string& rootUrl,
                                                      rpc::ChannelOptions* options);
    static constexpr int64_t kFailedBuildHoldMs = 5000;

    void setIdleSeconds(int64_t s) { idleSeconds_ = s; }
    void setFailedBuildHoldMs(int64_t ms) { failedBuildHoldMs_ = ms; }
    std::shared_ptr<rpc::SelectiveChannel> createSelectChannel(const std::string& rootUrl,
                                                               const rpc::ChannelOptions* options);

  private:
    struct Item {
        int64_t lastUsed = 0;
        // Steady-clock milliseconds of the last failed build (0: none since the last success).
        int64_t failedAtMs = 0;
        std::mutex mutex;
        std::shared_ptr<rpc::SelectiveChannel> channel;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Item>> items_;
    QorBrpcRetryPolicy retryPolicy_;
    std::atomic<int64_t> idleSeconds_{30};
    std::atomic<int64_t> failedBuildHoldMs_{kFailedBuildHoldMs};
};

QorBrpcChannelPool& qorBrpcChannelPool();

class QorBrpcHttpClient : public QorTransport {
  public:
    QorBrpcHttpClient(int timeoutMs, int connectionTimeoutMs, int idleTimeoutMs);
    ~QorBrpcHttpClient() override;

    void updateAuth(const DezevCredentialInfoPtr& credential) override { takeKeys(credential); }
    void reset() override;
    void sendQorRequest(const std::shared_ptr<QorAbstractHttpRequest>& request,
                        std::shared_ptr<QorAbstractHttpResponse>& response) override;

  private:
    void doSendQorRequest(QorAbstractHttpRequest& request, QorAbstractHttpResponse& response);

    rpc::ChannelOptions options_;
    std::unique_ptr<rpc::Controller> controller_;
};
