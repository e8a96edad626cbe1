/*
 * Sends object-store requests through per-client pools of transports: one list for HTTPS over
 * libcurl and one for plain HTTP over the RPC layer. sendQORRequest borrows a transport with
 * acquire, then loops over send, ignoreError, pause and refreshClient. It hands the transport back
 * with release before copying reply headers into the response. Both lists and the sleeper hook are
 * guarded by mutex_, which no send, sleep or key fetch holds.
 */
#include "qor/qor_http_client.h"

#include <array>
#include <string_view>
#include <thread>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "qor/qor_abstract_http_request.h"
#include "qor/qor_abstract_http_response.h"
#include "qor/qor_brpc_http_client.h"
#include "qor/qor_constants.h"
#include "qor/qor_curl_http_client.h"
#include "qor/qor_request_options.h"
#include "qor/torrimo_dezev_auth.h"

namespace {

// A message containing any of these makes refreshClient pass force set, rather than asking for a
// plain renewal.
constexpr std::array<std::string_view, 3> kForceUpdateKeys = {
    "SecurityTokenExpired", "SignatureDoesNotMatch", "InvalidAccessKeyId"};
// Final errors for credentials that are not token credentials; authentication failures are left
// out, so those are retried after a key refresh.
constexpr std::array<std::string_view, 4> kIgnoreKeysRoleAK = {
    "404 Not Found", "NoSuchKey", "Bad Request", "ObjectDoesNotMatchPrefixLink"};
// Final errors for token credentials: the same four plus the authentication failures, since
// refreshClient skips the auth service update for such a credential.
constexpr std::array<std::string_view, 7> kIgnoreKeysNonRoleAK = {
    "404 Not Found",         "NoSuchKey",          "Bad Request",  "ObjectDoesNotMatchPrefixLink",
    "SignatureDoesNotMatch", "InvalidAccessKeyId", "403 Forbidden"};

constexpr std::string_view kBodyTooLarge = "exceeds the maximum body size";

// Substring match, so "403 Forbidden" also hits a longer message that embeds it; a null message
// matches nothing.
template <size_t N>
bool containsAny(const StringPtr& message, const std::array<std::string_view, N>& words) {
    if (!message) return false;
    for (auto w : words) {
        if (message->find(w) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

QorHttpClient::QorHttpClient(const std::shared_ptr<QorRequestOptions>& options)
    : QorHttpClient(options->getEndpoint(), options->getCredential(), options->getRetryCount(),
                    options->getTimeout(), options->getConnectionTimeout(),
                    options->getIdleTimeout()) {}

QorHttpClient::QorHttpClient(const StringPtr& endpoint, const DezevCredentialInfoPtr& credential,
                             int retryCount, int timeout, int connectionTimeout, int idleTimeout)
    : retryCount_(retryCount),
      timeout_(timeout),
      connectionTimeout_(connectionTimeout),
      idleTimeout_(idleTimeout),
      endpoint_(endpoint),
      credential_(credential) {
    brpcClients_.reserve(kPoolSize);
    curlClients_.reserve(kPoolSize);
    if (credential_ && credential_->isTokenCredential) {
        KVLOG(99) << "Init QOR client with token, max retry count is " << retryCount_;
    } else {
        KVLOG(99) << "Init QOR client with credentials, max retry count is  " << retryCount_;
    }
    // A null or empty endpoint falls back to the one the auth singleton provides.
    if (!endpoint_ || endpoint_->empty())
        endpoint_ = TorrimoDezevAuth::getInstance()->QorEndpoint();
}

QorHttpClient::~QorHttpClient() {
    brpcClients_.clear();
    curlClients_.clear();
}

void QorHttpClient::setSleeper(Sleeper sleeper) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeper_ = std::move(sleeper);
}

size_t QorHttpClient::idleTransports(bool https) {
    std::lock_guard<std::mutex> lock(mutex_);
    return https ? curlClients_.size() : brpcClients_.size();
}

// The sleeper is copied under the lock and called after the lock is released, so a long pause
// never blocks acquire, release or setSleeper in other threads.
void QorHttpClient::pause(std::chrono::milliseconds d) {
    Sleeper sleeper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeper = sleeper_;
    }
    if (sleeper) {
        sleeper(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

std::shared_ptr<QorTransport> QorHttpClient::acquire(bool https) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& list = https ? curlClients_ : brpcClients_;
        if (!list.empty()) {
            auto t = std::move(list.back());
            list.pop_back();
            return t;
        }
    }
    // A new transport: built and given its keys without the pool lock, so a slow key fetch
    // holds back no other request of this client.
    std::shared_ptr<QorTransport> t;
    if (https) {
        t = std::make_shared<QorCurlHttpClient>(timeout_, connectionTimeout_, idleTimeout_);
    } else {
        t = std::make_shared<QorBrpcHttpClient>(timeout_, connectionTimeout_, idleTimeout_);
    }
    // Each newly built transport triggers initAuth on the shared credential before it takes its
    // keys.
    TorrimoDezevAuth::getInstance()->initAuth(credential_);
    t->updateAuth(credential_);
    return t;
}

void QorHttpClient::release(bool https, std::shared_ptr<QorTransport> transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = https ? curlClients_ : brpcClients_;
    // When the list already holds kPoolSize transports, the extra one is not kept.
    if (list.size() < kPoolSize) {
        transport->reset();
        list.push_back(std::move(transport));
    }
}

// Checks run in order: status code, argument error, body-size text, then the word table for the
// credential kind; for example, a 503 whose message contains "NoSuchKey" is final through the
// table.
bool QorHttpClient::ignoreError(const QorStatus& status) const {
    const bool staticKey = credential_ && credential_->isTokenCredential;
    // Decided from the HTTP status first, so both transports agree whatever their texts say.
    if (status.code == 404 || status.code == 400) return true;
    if (status.code == 403 && staticKey) return true;
    if (status.code == ErrorCode::kInvalidArguments) return true;  // never sent: cannot improve
    // A reply refused for its size is refused again.
    if (status.message && status.message->find(kBodyTooLarge) != std::string::npos) return true;
    return staticKey ? containsAny(status.message, kIgnoreKeysNonRoleAK)
                     : containsAny(status.message, kIgnoreKeysRoleAK);
}

void QorHttpClient::refreshClient(QorTransport& transport, const QorStatus& status) {
    const bool force = containsAny(status.message, kForceUpdateKeys);
    // Keys are renewed through the auth service only for credentials that are not token
    // credentials, passing the keys the transport holds now; the transport then reloads from
    // credential_ and is reset.
    if (credential_ && !credential_->isTokenCredential) {
        TorrimoDezevAuth::getInstance()->updateAuth(*transport.accessKeyId(),
                                                    *transport.accessKeySecret(),
                                                    *transport.securityToken(), credential_, force);
    }
    transport.updateAuth(credential_);
    transport.reset();
}

void QorHttpClient::sendQORRequest(const std::shared_ptr<QorAbstractHttpRequest>& request,
                                   const std::shared_ptr<QorAbstractHttpResponse>& response) {
    const bool https = request->enableHttps();
    auto transport = acquire(https);
    auto reply = response;
    // retryCount_ counts attempts (at least one); no pause follows the last.
    const int attempts = retryCount_ < 1 ? 1 : retryCount_;
    // With retryCount_ 3 and every attempt failing retryably: send, pause 500 ms, refresh, send,
    // pause 1000 ms, refresh, send; then n + 1 reaches 3 and the loop ends.
    for (int n = 0;;) {
        transport->sendQorRequest(request, reply);
        const auto status = reply->getStatus();
        if (status->code == 0 || ignoreError(*status) || n + 1 >= attempts) break;
        pause(std::chrono::milliseconds((n + 1) * 500));
        refreshClient(*transport, *status);
        ++n;
    }
    // The transport goes back before the headers are read, because only reply is used from here
    // on.
    release(https, std::move(transport));
    auto requestId = reply->getHeader(qor::kRequestIdHeader);
    reply->setRequestId(requestId);
    reply->getStatus()->requestId = requestId;
    reply->getStatus()->hostId = request->getEndpoint();
    reply->setServerTime(reply->getHeader(qor::kServerTimeHeader));
}
