#pragma once

// QorHttpClient: the one road by which object-store requests leave the process. It lends an idle
// transport of the request's scheme (plain HTTP over the RPC layer, HTTPS over libcurl), sends,
// decides whether a failure is final, backs off, renews the credential and sends again as often
// as the retry count allows, then returns the transport to its pool and copies the request id,
// host id and server time into the response. The retry count is the number of attempts (one
// below 1 counts as 1); the pause before attempt n + 1 is n x 500 ms and none follows the last,
// so a peer that never answers holds a call for attempts x the request time-out plus those
// pauses. This is the only layer that sends a request again.
//
// Any number of threads may send at once. The pool lock is held only to take or return a
// transport; building one, fetching keys, sending and sleeping run without it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/dezev_credential_info.h"
#include "common/string_ptr.h"

class QorAbstractHttpRequest;
class QorAbstractHttpResponse;
class QorRequestOptions;
class QorTransport;
struct QorStatus;

class QorHttpClient {
  public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    static constexpr size_t kPoolSize = 10;

    explicit QorHttpClient(const std::shared_ptr<QorRequestOptions>& options);
    QorHttpClient(const StringPtr& endpoint, const DezevCredentialInfoPtr& credential,
                  int retryCount, int timeout, int connectionTimeout, int idleTimeout);
    virtual ~QorHttpClient();

    void sendQORRequest(const std::shared_ptr<QorAbstractHttpRequest>& request,
                        const std::shared_ptr<QorAbstractHttpResponse>& response);

    // True when a failure is final: no back-off, no retry.
    bool ignoreError(const QorStatus& status) const;

    void setSleeper(Sleeper sleeper);
    size_t idleTransports(bool https);

  private:
    std::shared_ptr<QorTransport> acquire(bool https);
    void release(bool https, std::shared_ptr<QorTransport> transport);
    void refreshClient(QorTransport& transport, const QorStatus& status);
    void pause(std::chrono::milliseconds d);

    std::mutex mutex_;
    std::vector<std::shared_ptr<QorTransport>> brpcClients_;
    std::vector<std::shared_ptr<QorTransport>> curlClients_;
    int retryCount_;
    int timeout_;
    int connectionTimeout_;
    int idleTimeout_;
    StringPtr endpoint_;
    DezevCredentialInfoPtr credential_;
    Sleeper sleeper_;
};
using QorHttpClientPtr = std::shared_ptr<QorHttpClient>;
