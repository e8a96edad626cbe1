/*
 * Sends secret requests to the key service over HTTPS, pooling transport objects and repeating
 * failed attempts with key refreshes in between. Each of KmsClient's five operations goes to
 * Impl::run. run takes a KmsBrpcClient from the pool, or makes one carrying the credential's keys,
 * sets the endpoint on the request and passes both to doTask. doTask sends up to attempts times.
 * It stops at the first success or at an error that ignoreError says repeating will not cure, and
 * otherwise pauses and calls refreshBrpcClient before the next send. Each KmsBrpcClient signs with
 * its own copy of the keys, opens a fresh channel per exchange and reuses one controller, which
 * refreshBrpcClient and pooling reset. The pool and the sleeper share poolLock_.
 */
#include "kms/kms_client.h"

#include <mutex>
#include <thread>
#include <vector>

#include "common/kestrun_log_message.h"
#include "qor/torrimo_dezev_auth.h"
#include "rpc/channel.h"
#include "rpc/channel_options.h"
#include "rpc/controller.h"
#include "rpc/http_header.h"
#include "rpc/retry_policy.h"

namespace {

// Code of "qor op error" in the shared error table: an exchange that failed without a status.
constexpr int32_t kQorOpError = 25201;
// At most this many idle transport objects are kept; a client returned to a full pool is simply
// dropped with its last owner.
constexpr size_t kPoolCapacity = 10;

// With role keys, only not-found errors end doTask's loop at once; authentication errors are
// repeated, because refreshBrpcClient can obtain new role keys between attempts.
const std::vector<std::string>& ignoreKeysRoleAK() {
    static const std::vector<std::string> keys = {"404 Not Found", "NoSuchKey"};
    return keys;
}
// With static keys (or no credential), signature, key-id and forbidden errors also end the loop,
// since refreshBrpcClient does not ask the auth service for new keys in that case.
const std::vector<std::string>& ignoreKeysNonRoleAK() {
    static const std::vector<std::string> keys = {"404 Not Found", "NoSuchKey",
                                                  "SignatureDoesNotMatch", "InvalidAccessKeyId",
                                                  "403 Forbidden"};
    return keys;
}
// A failure message containing any of these makes refreshBrpcClient pass force=true to the auth
// service's updateAuth.
const std::vector<std::string>& forceUpdateKeys() {
    static const std::vector<std::string> keys = {"SecurityTokenExpired", "SignatureDoesNotMatch",
                                                  "InvalidAccessKeyId"};
    return keys;
}

// A plain substring test against each key; a null text matches nothing, so a failure without a
// message is treated as repeatable.
bool containsAny(const std::shared_ptr<std::string>& text, const std::vector<std::string>& keys) {
    if (!text) return false;
    for (const auto& k : keys) {
        if (text->find(k) != std::string::npos) return true;
    }
    return false;
}

// The channel never repeats a call by itself: all repetition is the client's loop.
class KmsBrpcRetryPolicy : public rpc::RetryPolicy {
  public:
    // Together with max_retry 0 in the options, this keeps attempt counting, pauses and key
    // refreshes in KmsClient::Impl::doTask.
    bool DoRetry(const rpc::Controller*) const override { return false; }
};

}  // namespace

// One transport object: one HTTP exchange at a time, with the keys it signs with.
class KmsBrpcClient {
  public:
    // The options are stored once and reused by the channel that each exchange creates.
    KmsBrpcClient(int32_t timeoutMs, int32_t connectTimeoutMs) {
        options_.connect_timeout_ms = connectTimeoutMs;
        options_.timeout_ms = timeoutMs;
        options_.protocol = "http";
        options_.max_retry = 0;
        options_.retry_policy = &retryPolicy_;
    }

    void updateAuth(const std::string& id, const std::string& secret, const std::string& token) {
        accessKeyId_ = id;
        accessKeySecret_ = secret;
        securityToken_ = token;
    }
    void reset() { controller_.Reset(); }
    const std::string& accessKeyId() const { return accessKeyId_; }
    const std::string& accessKeySecret() const { return accessKeySecret_; }
    const std::string& securityToken() const { return securityToken_; }

    // Callers never get null. Null from doSendKmsRequest becomes status -1: refused=true marks a
    // request that could not be prepared (bad endpoint or oversized parameters), which ignoreError
    // will not repeat, while refused=false marks a channel that failed to initialise.
    KmsHttpResponsePtr sendRequest(KmsHttpRequest& request) {
        bool refused = false;
        KmsHttpResponsePtr response = doSendKmsRequest(request, &refused);
        if (!response) {
            response = std::make_shared<KmsHttpResponse>();
            response->refused = refused;
            response->setStatus(-1, std::make_shared<std::string>(
                                        "Failed to connect KMS service: " + request.getEndpoint()));
        }
        return response;
    }

    // The status in a transport error text: the three digits after "HTTP/1.1 ", else 25201.
    static int32_t parseHttpRetCode(const std::string& text) {
        size_t at = text.find("HTTP/1.1");
        if (at == std::string::npos) {
            return kQorOpError;
        }
        // at + 9 skips "HTTP/1.1" and the following space; std::min keeps substr's start within
        // the string.
        std::string digits = text.substr(std::min(text.size(), at + 9), 3);
        try {
            return static_cast<int32_t>(std::stoi(digits));
        } catch (...) {
            return kQorOpError;
        }
    }

  private:
    KmsHttpResponsePtr doSendKmsRequest(KmsHttpRequest& request, bool* refused) {
        // Keys are set again on every send, so keys from a refresh made between attempts are used
        // for the new signature.
        request.setAuth(accessKeyId_, accessKeySecret_, securityToken_);
        // prepareRequest rebuilds the timestamp and signature on each call, so each retry is
        // signed afresh.
        if (!request.prepareRequest()) {
            *refused = true;
            return nullptr;
        }
        const std::string url = request.getUrl();
        const std::string shown = KmsHttpRequest::maskedUrl(url);
        // The controller is a member reused across exchanges; refreshBrpcClient and pooling reset
        // it.
        rpc::Controller& cntl = controller_;
        auto& header = cntl.http_request();
        header.set_method(request.getMethod() == KMS_HTTP_POST ? rpc::HTTP_METHOD_POST
                                                               : rpc::HTTP_METHOD_GET);
        header.SetHeader("user-agent", "Pyx VornelKMS 3.7.3");
        // The channel sees only the scheme and host: the query, which holds the signature and
        // possibly secret data, never reaches its log lines.
        rpc::Channel channel;
        if (channel.Init(("https://" + request.getEndpoint()).c_str(), &options_) != 0) {
            KLOG(WARNING) << "Channel init failed " << shown;
            return nullptr;
        }
        // The full signed URL, query included, is set only on the request header, after the
        // channel was created from scheme and host alone.
        header.uri().SetHttpURL(url);
        KVLOG(99) << "Send request to " << shown << " method "
                  << (request.getMethod() == KMS_HTTP_POST ? "POST" : "GET");
        // The body is appended to the controller's request attachment, so that attachment must be
        // empty (after a reset) for a second send to carry only this body.
        cntl.request_attachment().append(request.getBody());
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        auto response = std::make_shared<KmsHttpResponse>();
        // The failure status is parsed from the unmasked error text, while the message kept and
        // logged is the masked text plus the channel's error code.
        if (cntl.Failed()) {
            std::string error = KmsHttpRequest::maskedUrl(cntl.ErrorText());
            KLOG(WARNING) << "Failed to send request to " << shown << ", Error " << error;
            response->setStatus(parseHttpRetCode(cntl.ErrorText()),
                                std::make_shared<std::string>(
                                    error + " ERROR_CODE : " + std::to_string(cntl.ErrorCode())));
        } else {
            KVLOG(99) << "Successful send request to " << shown;
        }
        // Headers and body are copied even after a failure, so doTask can log the reply's
        // RequestId header.
        const auto& reply = cntl.http_response();
        for (auto it = reply.HeaderBegin(); it != reply.HeaderEnd(); ++it) {
            KVLOG(99) << "Response header " << it->first << ", value " << it->second;
            response->setHeader(it->first, it->second);
        }
        response->setRespBody(cntl.response_attachment());
        KVLOG(99) << "Response " << static_cast<const void*>(response->getRespBody().get());
        return response;
    }

    rpc::ChannelOptions options_;
    rpc::Controller controller_;
    KmsBrpcRetryPolicy retryPolicy_;
    std::string accessKeyId_;
    std::string accessKeySecret_;
    std::string securityToken_;
};

// Owns the pool, the retry settings and the credential shared by all operations of one KmsClient.
class KmsClient::Impl {
  public:
    Impl(const std::string& endpoint, const DezevCredentialInfoPtr& credential, int32_t attempts,
         int32_t timeoutMs, int32_t connectTimeoutMs)
        : attempts_(attempts),
          timeoutMs_(timeoutMs),
          connectTimeoutMs_(connectTimeoutMs),
          endpoint_(endpoint),
          credential_(credential) {
        // Reserved to capacity, so pushes into the pool under the lock never reallocate.
        pool_.reserve(kPoolCapacity);
    }

    // Pops the most recently pooled client under the lock; a new client is built outside any reuse
    // and receives keys only when there is a credential.
    std::shared_ptr<KmsBrpcClient> getBrpcClient() {
        std::lock_guard<std::mutex> lock(poolLock_);
        if (!pool_.empty()) {
            auto client = pool_.back();
            pool_.pop_back();
            return client;
        }
        auto client = std::make_shared<KmsBrpcClient>(timeoutMs_, connectTimeoutMs_);
        if (credential_) {
            // initAuth runs with every newly built client, before its keys are loaded.
            TorrimoDezevAuth::getInstance()->initAuth(credential_);
            giveKeys(*client);
        }
        return client;
    }

    // Requires a non-null credential_; all three token fields are dereferenced, so loadToken must
    // return them set.
    void giveKeys(KmsBrpcClient& client) {
        auto keys = credential_->loadToken();
        client.updateAuth(*keys->accessKeyId, *keys->accessKeySecret, *keys->securityToken);
    }

    bool ignoreError(const KmsHttpResponse& response) {
        // A refused request failed before anything was sent; sending it again would fail the same
        // way.
        if (response.refused) return true;
        const auto& message = response.getStatus()->getMessage();
        bool isStatic = !credential_ || credential_->staticKey();
        return containsAny(message, isStatic ? ignoreKeysNonRoleAK() : ignoreKeysRoleAK());
    }

    void refreshBrpcClient(KmsBrpcClient& client, const KmsStatus& status) {
        // force is computed before the credential check, but it is used only for non-static keys.
        bool force = containsAny(status.getMessage(), forceUpdateKeys());
        if (credential_) {
            if (!credential_->staticKey()) {
                // The client's current keys are passed so the auth service can tell which keys
                // failed.
                TorrimoDezevAuth::getInstance()->updateAuth(
                    client.accessKeyId(), client.accessKeySecret(), client.securityToken(),
                    credential_, force);
            }
            giveKeys(client);
        }
        // Clears the controller's state from the failed exchange before the next attempt reuses
        // it.
        client.reset();
    }

    KmsHttpResponsePtr doTask(KmsBrpcClient& client, KmsHttpRequest& request) {
        KmsHttpResponsePtr response;
        // std::max makes attempts of 0 or less still send once; the check on i + 1 below then
        // returns that first response.
        for (int32_t i = 0; i < std::max(attempts_, 1); ++i) {
            response = client.sendRequest(request);
            if (response->getStatus()->OK()) {
                return response;
            }
            const auto& message = response->getStatus()->getMessage();
            KLOG(WARNING) << "[ RequestId : " << response->getHeader("RequestId")
                          << " ]  Failed do task " << KmsHttpRequest::maskedUrl(request.getUrl())
                          << " from bucket $bucket after " << i << " retries, error message "
                          << (message ? *message : "<null>");
            // With attempts 3, sends 1 and 2 fail and pause for 500 ms and 1000 ms; when send 3
            // fails, i + 1 = 3 ends the loop with that response.
            if (ignoreError(*response) || i + 1 >= attempts_) {
                return response;
            }
            // The pause comes before the refresh, so new keys are loaded just before the next
            // send.
            pause(std::chrono::milliseconds(500 * (i + 1)));
            refreshBrpcClient(client, *response->getStatus());
        }
        return response;
    }

    void pause(std::chrono::milliseconds d) {
        Sleeper sleeper;
        {
            // The sleeper is copied under the lock and called without it, so a long sleep does not
            // block pool access or setSleeper.
            std::lock_guard<std::mutex> lock(poolLock_);
            sleeper = sleeper_;
        }
        if (sleeper) {
            sleeper(d);
        } else {
            std::this_thread::sleep_for(d);  // resumes after a signal for the time left
        }
    }

    // Request and Response are the message pairs of the five public operations; Request must be a
    // KmsHttpRequest, since it is passed to doTask.
    template <class Request, class Response>
    KmsStatusPtr run(const std::shared_ptr<Request>& request,
                     const std::shared_ptr<Response>& response) {
        auto client = getBrpcClient();
        request->setEndpoint(endpoint_);
        KmsHttpResponsePtr reply = doTask(*client, *request);
        KmsStatusPtr status = reply->getStatus();
        if (status->OK()) {
            std::string body;
            // Without a reply body, parseXml receives an empty string.
            if (reply->getRespBody()) {
                reply->getRespBody()->copy_to(&body);
            }
            response->parseXml(body);
            return status;
        }
        // Only this failure path returns the client to the pool, after a reset, and only while
        // fewer than kPoolCapacity are held.
        std::lock_guard<std::mutex> lock(poolLock_);
        if (pool_.size() < kPoolCapacity) {
            client->reset();
            pool_.push_back(client);
        }
        return status;
    }

    size_t pooled() {
        std::lock_guard<std::mutex> lock(poolLock_);
        return pool_.size();
    }

    void setSleeper(Sleeper s) {
        std::lock_guard<std::mutex> lock(poolLock_);
        sleeper_ = std::move(s);
    }

  private:
    std::vector<std::shared_ptr<KmsBrpcClient>> pool_;
    std::mutex poolLock_;
    int32_t attempts_;
    int32_t timeoutMs_;
    int32_t connectTimeoutMs_;
    std::string endpoint_;
    DezevCredentialInfoPtr credential_;
    Sleeper sleeper_;
};

KmsClient::KmsClient(const std::string& endpoint, const DezevCredentialInfoPtr& credential,
                     int32_t attempts, int32_t timeoutMs, int32_t connectTimeoutMs)
    : impl_(std::make_shared<Impl>(endpoint, credential, attempts, timeoutMs, connectTimeoutMs)) {}

KmsClient::~KmsClient() = default;

KmsStatusPtr KmsClient::listSecrets(const std::shared_ptr<KmsListSecretsRequest>& request,
                                    const std::shared_ptr<KmsListSecretsResponse>& response) {
    return impl_->run(request, response);
}
KmsStatusPtr KmsClient::listSecretVersions(
    const std::shared_ptr<KmsListSecretVersionsRequest>& request,
    const std::shared_ptr<KmsListSecretVersionsResponse>& response) {
    return impl_->run(request, response);
}
KmsStatusPtr KmsClient::createSecret(const std::shared_ptr<KmsCreateSecretRequest>& request,
                                     const std::shared_ptr<KmsCreateSecretResponse>& response) {
    return impl_->run(request, response);
}
KmsStatusPtr KmsClient::getSecret(const std::shared_ptr<KmsGetSecretRequest>& request,
                                  const std::shared_ptr<KmsGetSecretResponse>& response) {
    return impl_->run(request, response);
}
KmsStatusPtr KmsClient::putSecret(const std::shared_ptr<KmsPutSecretRequest>& request,
                                  const std::shared_ptr<KmsPutSecretResponse>& response) {
    return impl_->run(request, response);
}

void KmsClient::setSleeper(Sleeper sleeper) { impl_->setSleeper(std::move(sleeper)); }
size_t KmsClient::pooledClients() const { return impl_->pooled(); }
