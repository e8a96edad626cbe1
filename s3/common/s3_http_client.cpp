/*
 * Runs an S3 request with retries over a small pool of transport clients. S3HttpClient forwards to
 * Impl, which lends an S3BrpcHttpClient, either reused or newly made and given the credential's
 * keys. Impl calls it up to retryCount times with growing pauses and refreshes its keys between
 * failed attempts. It then copies the request id and server time from the reply headers and
 * returns the client to the pool. The idle list and the test sleep hook share one mutex; every
 * other field is fixed at construction.
 */
#include "s3/common/s3_http_client.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dezev_credential_info.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "s3/aws_auth.h"
#include "s3/call/s3_request_options.h"
#include "s3/common/s3_brpc_http_client.h"
#include "s3/model/s3_abstract_http_request.h"
#include "s3/model/s3_abstract_http_response.h"

namespace {

// At most this many idle clients are kept; any extra client given back is dropped.
constexpr size_t kPoolSize = 10;

// "exceeds the maximum body size": a reply refused for its size is refused again.
const std::vector<std::string>& ignoreKeysNonRoleAK() {
    // Used when the credential is a token credential: a missing key, a rejected signature or
    // access key and an oversized reply each end the retry loop at once.
    static const std::vector<std::string> list = {
        "404 Not Found",      "NoSuchKey",     "SignatureDoesNotMatch",
        "InvalidAccessKeyId", "403 Forbidden", "exceeds the maximum body size"};
    return list;
}

const std::vector<std::string>& ignoreKeysRoleAK() {
    // Used for other credentials. Signature and access-key errors are left out, so they are
    // retried after refreshBrpcClient has asked for new keys.
    static const std::vector<std::string> list = {"404 Not Found", "NoSuchKey",
                                                  "exceeds the maximum body size"};
    return list;
}

const std::vector<std::string>& forceUpdateKeys() {
    // A message containing any of these makes refreshBrpcClient pass force to AWSAuth::updateAuth.
    static const std::vector<std::string> list = {"SecurityTokenExpired", "SignatureDoesNotMatch",
                                                  "InvalidAccessKeyId"};
    return list;
}

// Without case: stores differ in the case of the reason phrase ("404 NOT FOUND"), and a missing
// key must stay final whatever the phrase looks like.
bool matchesAny(const std::vector<std::string>& list, const StringPtr& message) {
    // A null message matches nothing, so such an error is retried and never forces an update.
    if (!message) return false;
    for (const std::string& entry : list) {
        if (StrUtil::containsNoCase(*message, entry)) return true;
    }
    return false;
}

}  // namespace

class S3HttpClient::Impl {
  public:
    Impl(const std::shared_ptr<DezevCredentialInfo>& credential, int retryCount, int timeout,
         int connectionTimeout, int idleTimeout, int authType, const S3TlsOptions& tls)
        : retryCount_(retryCount),
          timeout_(timeout),
          connectionTimeout_(connectionTimeout),
          idleTimeout_(idleTimeout),
          authType_(authType),
          credential_(credential),
          tls_(tls) {
        idle_.reserve(kPoolSize);
        KLOG(INFO) << (credential_->isTokenCredential ? "Use passwd s3 client, retry count "
                                                      : "Use passwdless s3 client, retry count ")
                   << retryCount_;
    }

    void sendS3Request(const std::shared_ptr<S3AbstractHttpRequest>& request,
                       const std::shared_ptr<S3AbstractHttpResponse>& response) {
        if (const auto& refusal = request->getRefusal()) {
            // Refused before sending (see S3AbstractHttpRequest): no attempt, no retry.
            response->reset();
            response->setStatus(refusal->code, refusal->message);
            finish(response);
            return;
        }
        std::shared_ptr<S3BrpcHttpClient> client = lend();
        const std::function<void(const std::shared_ptr<S3BrpcHttpClient>&,
                                 const std::shared_ptr<S3AbstractHttpRequest>&,
                                 const std::shared_ptr<S3AbstractHttpResponse>&)>
            attempt = sendHttpRequest;
        // At least one attempt: a call must never end as a success without a reply.
        const int attempts = retryCount_ < 1 ? 1 : retryCount_;
        // With retryCount 3 the sequence is: attempt, 500 ms, refresh, attempt, 1000 ms, refresh,
        // attempt. That is at most 1500 ms of pauses, and the caller sees the response left by the
        // last attempt.
        for (int n = 0; n < attempts; ++n) {
            attempt(client, request, response);
            const std::shared_ptr<S3Status>& status = response->getStatus();
            if (status->code == 0) break;
            // A refusal set while preparing, or an error that cannot change on retry, ends the
            // loop with that status.
            if (request->getRefusal() || ignoreError(status)) break;
            if (n + 1 >= attempts) break;  // no pause after the last attempt
            pause((n + 1) * 500);
            // The keys are refreshed after the pause, right before the next attempt.
            refreshBrpcClient(client, status);
        }
        finish(response);
        giveBack(std::move(client));
    }

    static void sendHttpRequest(const std::shared_ptr<S3BrpcHttpClient>& client,
                                const std::shared_ptr<S3AbstractHttpRequest>& request,
                                const std::shared_ptr<S3AbstractHttpResponse>& response) {
        client->sendS3Request(request, response);
    }

    bool ignoreError(const std::shared_ptr<S3Status>& status) const {
        // A range outside the object stays outside it, whatever is tried again.
        if (status->code == 416) return true;
        // The list depends on the credential: token credentials treat signature and access-key
        // errors as final, while others retry them.
        return matchesAny(
            credential_->isTokenCredential ? ignoreKeysNonRoleAK() : ignoreKeysRoleAK(),
            status->message);
    }

    void refreshBrpcClient(const std::shared_ptr<S3BrpcHttpClient>& client,
                           const std::shared_ptr<S3Status>& status) {
        // Forced when the message shows an expired token or rejected keys; matched without case,
        // like the ignore lists.
        const bool force = matchesAny(forceUpdateKeys(), status->message);
        // Only non-token credentials ask AWSAuth for an update, passing the keys this client last
        // used.
        if (!credential_->isTokenCredential) {
            AWSAuth::getInstance()->updateAuth(*client->accessKeyId(), *client->accessKeySecret(),
                                               *client->securityToken(), credential_,
                                               client->authType(), force);
        }
        // The keys are read back from the credential after the update was asked for, and the
        // controller is reset, so the next attempt is signed with the credential's current keys.
        DezevCredentialTokenInfoPtr keys = credential_->loadToken();
        client->updateAuth(*keys->accessKeyId, *keys->accessKeySecret, *keys->securityToken,
                           authType_);
        client->reset();
    }

    size_t idleCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return idle_.size();
    }

    void setSleep(std::function<void(int64_t)> sleep) {
        std::lock_guard<std::mutex> lock(mutex_);
        sleep_ = std::move(sleep);
    }

    int retryCount() const { return retryCount_; }

  private:
    // Takes the most recently returned client, so the same few clients stay in use. A new client
    // gets the TLS settings and the credential's keys; initAuth runs for each client created, not
    // for reused ones.
    std::shared_ptr<S3BrpcHttpClient> lend() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            std::shared_ptr<S3BrpcHttpClient> client = std::move(idle_.back());
            idle_.pop_back();
            return client;
        }
        auto client =
            std::make_shared<S3BrpcHttpClient>(timeout_, connectionTimeout_, idleTimeout_);
        client->setTlsOptions(tls_);
        AWSAuth::getInstance()->initAuth(credential_, authType_);
        DezevCredentialTokenInfoPtr keys = credential_->loadToken();
        client->updateAuth(*keys->accessKeyId, *keys->accessKeySecret, *keys->securityToken,
                           authType_);
        return client;
    }

    void giveBack(std::shared_ptr<S3BrpcHttpClient> client) {
        std::lock_guard<std::mutex> lock(mutex_);
        // When 10 clients are already idle, this one is not kept and goes away with its last
        // reference.
        if (idle_.size() < kPoolSize) {
            client->reset();
            idle_.push_back(std::move(client));
        }
    }

    // Runs on every outcome, refusals included, and reads whatever headers the last attempt
    // stored, error replies too.
    static void finish(const std::shared_ptr<S3AbstractHttpResponse>& response) {
        response->setRequestId(response->getHeader("x-amz-request-id"));
        response->setServerTime(response->getHeader("x-qor-server-time"));
    }

    // The hook is copied under mutex_ and called outside it, so a sleeping thread never blocks
    // lend or giveBack in other threads.
    void pause(int64_t ms) {
        std::function<void(int64_t)> sleep;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sleep = sleep_;
        }
        if (sleep) {
            sleep(ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<S3BrpcHttpClient>> idle_;
    const int retryCount_;
    const int timeout_;
    const int connectionTimeout_;
    const int idleTimeout_;
    const int authType_;
    const std::shared_ptr<DezevCredentialInfo> credential_;
    const S3TlsOptions tls_;
    std::function<void(int64_t)> sleep_;
};

S3HttpClient::S3HttpClient(const std::shared_ptr<S3RequestOptions>& options)
    : impl_(std::make_shared<Impl>(options->getCredential(), options->getRetryCount(),
                                   options->getTimeout(), options->getConnectionTimeout(),
                                   options->getIdleTimeout(), options->getAuthType(),
                                   options->getTlsOptions())) {}

// The endpoint is unused, and the TLS settings are the defaults.
S3HttpClient::S3HttpClient(const StringPtr& /*endpoint*/,
                           const std::shared_ptr<DezevCredentialInfo>& credential, int retryCount,
                           int timeout, int connectionTimeout, int idleTimeout, int authType)
    : impl_(std::make_shared<Impl>(credential, retryCount, timeout, connectionTimeout, idleTimeout,
                                   authType, S3TlsOptions())) {}

// Same as the constructor above, with auth type 0.
S3HttpClient::S3HttpClient(const StringPtr& endpoint,
                           const std::shared_ptr<DezevCredentialInfo>& credential, int retryCount,
                           int timeout, int connectionTimeout, int idleTimeout)
    : S3HttpClient(endpoint, credential, retryCount, timeout, connectionTimeout, idleTimeout, 0) {}

S3HttpClient::~S3HttpClient() = default;

void S3HttpClient::sendS3Request(std::shared_ptr<S3AbstractHttpRequest> request,
                                 std::shared_ptr<S3AbstractHttpResponse> response) {
    impl_->sendS3Request(request, response);
}

size_t S3HttpClient::idleClientCount() const { return impl_->idleCount(); }

int S3HttpClient::retryCount() const { return impl_->retryCount(); }

void S3HttpClient::setSleepForTest(std::function<void(int64_t)> sleep) {
    impl_->setSleep(std::move(sleep));
}
