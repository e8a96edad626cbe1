#pragma once

// S3BrpcHttpClient: one attempt of one S3 request. It has the request signed and prepared with
// the keys it holds, turns it into an HTTP call of the RPC layer, sends it over the channel of
// the request's root URL (from the process-wide S3BrpcChannelPool) and writes status, reply
// headers and body into the response. It never retries; its owner (S3HttpClient) does.
//
// A client serves one request at a time; its owner lends it to one call and reset()s it before
// taking it back. Failures are reported in the response's status:
//   HTTP error status       -> that status, message "<error text> ERROR_CODE : <rpc code>"
//   other call failures     -> 25201 (no HTTP/1.1 status in the error text), same message form
//   no sub-call was made    -> the RPC layer's code and error text
//   no channel              -> 25202 "Failed to connect S3 service: <endpoint>"
//   refused request         -> the refusal's code and message; nothing is sent
//
// Logs never carry object bodies or secrets: the Authorization and security-token header values
// are masked and a reply body is logged by its size only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/string_ptr.h"
#include "rpc/channel_options.h"
#include "s3/common/s3_brpc_retry_policy.h"
#include "s3/common/s3_tls_options.h"

namespace rpc {
class Controller;
class SelectiveChannel;
}  // namespace rpc

class S3AbstractHttpRequest;
class S3AbstractHttpResponse;

class S3BrpcChannelPool {
  public:
    struct Item {
        int64_t lastUsed = 0;  // seconds since the epoch
        std::mutex mutex;
        std::shared_ptr<rpc::SelectiveChannel> channel;
    };

    // The channel of a root URL, built (up to 6 tries, 3 s apart) when absent or idle for
    // longer than idleTimeoutSeconds; null when none could be built and no old one exists.
    // `variant` tells apart channels of one root URL with other TLS settings.
    std::shared_ptr<rpc::SelectiveChannel> getChannel(const std::string& rootUrl,
                                                      const rpc::ChannelOptions& options,
                                                      int64_t now, const std::string& variant = "");
    // One selective channel with a sub-channel per comma-separated host of the root URL; null
    // when no sub-channel could be added.
    static std::shared_ptr<rpc::SelectiveChannel> createSelectChannel(
        const std::string& rootUrl, const rpc::ChannelOptions* options);

    const S3BrpcRetryPolicy* retryPolicy() const { return &retryPolicy_; }
    void setIdleTimeoutSeconds(int64_t s) { idleTimeoutSeconds_ = s; }
    int64_t idleTimeoutSeconds() const { return idleTimeoutSeconds_; }
    // Replaces the pause between channel builds (milliseconds); null restores sleeping.
    void setSleepForTest(std::function<void(int64_t)> sleep);
    // Forgets every channel (tests).
    void clearForTest();

  private:
    void pause(int64_t ms);

    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Item>> items_;
    S3BrpcRetryPolicy retryPolicy_;
    std::atomic<int64_t> idleTimeoutSeconds_{30};
    std::mutex sleepMutex_;
    std::function<void(int64_t)> sleep_;
};

// The one pool of the process. It is never destroyed: channels may still be in use by threads
// that outlive static destruction, and the RPC layer's own pools are gone by then.
extern S3BrpcChannelPool& gS3BrpcChannelPool;

class S3BrpcHttpClient {
  public:
    // Milliseconds; the idle timeout also becomes the process-wide idle time of channels and
    // pooled connections.
    S3BrpcHttpClient(int timeout, int connectionTimeout, int idleTimeout);
    ~S3BrpcHttpClient();
    S3BrpcHttpClient(const S3BrpcHttpClient&) = delete;
    S3BrpcHttpClient& operator=(const S3BrpcHttpClient&) = delete;

    void updateAuth(const std::string& accessKeyId, const std::string& accessKeySecret,
                    const std::string& securityToken, int authType);
    void reset();
    void sendS3Request(std::shared_ptr<S3AbstractHttpRequest> request,
                       const std::shared_ptr<S3AbstractHttpResponse>& response);
    void doSendS3Request(std::shared_ptr<S3AbstractHttpRequest> request,
                         const std::shared_ptr<S3AbstractHttpResponse>& response);
    static int parseHttpRetCode(const std::string& text);

    // TLS settings of https endpoints (verification on by default).
    void setTlsOptions(const S3TlsOptions& tls) { tls_ = tls; }
    const S3TlsOptions& tlsOptions() const { return tls_; }

    const StringPtr& accessKeyId() const { return accessKeyId_; }
    const StringPtr& accessKeySecret() const { return accessKeySecret_; }
    const StringPtr& securityToken() const { return securityToken_; }
    int authType() const { return authType_; }

  private:
    rpc::ChannelOptions options_;
    std::unique_ptr<rpc::Controller> cntl_;
    StringPtr accessKeyId_;
    StringPtr accessKeySecret_;
    StringPtr securityToken_;
    int authType_ = 0;
    S3TlsOptions tls_;
};
