/*
 * Implements the process-wide S3 credential manager: a singleton built at static initialisation
 * that gives provider credentials their keys and renews them when they fail. Keys come either from
 * a cache keyed by the provider URL or from a fetch through AWSMetaClient. updateAuth first
 * compares the failing keys with the cached ones, so keys another thread already renewed are
 * reused without a fetch. Otherwise it fetches again with growing pauses until the keys are
 * accepted or six fetches are done. All state sits behind authMutex_, which initAuth and
 * updateAuth hold across fetchInitial, every fetch and every pause.
 */
#include "s3/aws_auth.h"

#include <chrono>
#include <thread>

#include "common/dezev_credential_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"
#include "common/kestrun_time.h"
#include "common/kestrun_url.h"
#include "common/sync_logger.h"
#include "s3/common/aws_meta_client.h"

// The shared pointer deletes through the class's own Destroy rather than the default deleter.
std::shared_ptr<AWSAuth> AWSAuth::_s3Auth(new AWSAuth(), AWSAuth::Destroy);

namespace {

// Upper bound on fetches in one updateAuth; with a pause of n*n seconds after fetch n, the pauses
// total at most 1+4+9+16+25 = 55 seconds.
constexpr int kMaxRefetches = 6;

// The provider URL of a provider credential (empty when it has none).
std::string providerUrl(const DezevCredentialInfo& credential) {
    // Both the provider and its endpoint are optional; every credential lacking either shares one
    // cache entry under the empty key.
    return credential.provider && credential.provider->endpoint ? *credential.provider->endpoint
                                                                : std::string();
}

}  // namespace

AWSAuth::AWSAuth() : s3Endpoint_(std::make_shared<std::string>()) {}

void AWSAuth::Destroy(AWSAuth* auth) { delete auth; }

StringPtr AWSAuth::S3Endpoint() {
    std::lock_guard<std::mutex> lock(authMutex_);
    return s3Endpoint_;
}

void AWSAuth::setDefaultProvider(const StringPtr& word) {
    std::lock_guard<std::mutex> lock(authMutex_);
    // A null word falls through to the warning branch; "NOX" is stored under the same name as
    // "NOX_ROLE".
    if (word && *word == "PYX") {
        defaultProvider_ = "PYX";
    } else if (word && (*word == "NOX_ROLE" || *word == "NOX")) {
        defaultProvider_ = "NOX_ROLE";
    } else {
        const std::string text =
            std::string("Default credential provider is not config. ") + (word ? *word : "<null>");
        // The warning always goes to SyncLogger, and to KLOG only once that logger is initialised,
        // so it is not lost early in start-up.
        SyncLogger::getInstance()->log(__FILE__, __LINE__, KLOG_SEVERITY_WARNING, text);
        if (KestrunLogging::_instance != nullptr && KestrunLogging::_instance->isLogInited()) {
            KLOG(WARNING) << text;
        }
        // An unknown word also clears any provider set before.
        defaultProvider_.clear();
    }
}

std::string AWSAuth::getDefaultProvider() {
    std::lock_guard<std::mutex> lock(authMutex_);
    return defaultProvider_;
}

std::shared_ptr<DezevCredentialInfo> AWSAuth::getS3UrlCredential(
    KestrunUrl& url, const std::shared_ptr<DezevCredentialInfo>& credential) {
    std::string id, secret, token;
    // Only the key id and secret must be non-empty; an empty token still yields a new credential.
    url.getS3Auth(id, secret, token);
    if (!id.empty() && !secret.empty()) {
        return std::make_shared<DezevCredentialInfo>(S(id), S(secret), S(token));
    }
    // Without URL keys the caller's own shared object comes back, not a new one.
    return credential;
}

std::shared_ptr<DezevCredentialInfo> AWSAuth::getS3UrlCredential(
    const std::shared_ptr<KestrunUrl>& url,
    const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& message) {
    // A null URL skips straight to building the credential from the message.
    if (url) {
        std::string id, secret, token;
        url->getS3Auth(id, secret, token);
        if (!id.empty() && !secret.empty()) {
            return std::make_shared<DezevCredentialInfo>(S(id), S(secret), S(token));
        }
    }
    return std::make_shared<DezevCredentialInfo>(message);
}

std::shared_ptr<DezevCredentialInfo> AWSAuth::getS3Credential(const StringPtr& accessKeyId,
                                                              const StringPtr& accessKeySecret,
                                                              const StringPtr& securityToken) {
    // Only the key id and secret are required; a null token is not a reason to return null.
    if (!accessKeyId || accessKeyId->empty() || !accessKeySecret || accessKeySecret->empty()) {
        return nullptr;
    }
    return std::make_shared<DezevCredentialInfo>(accessKeyId, accessKeySecret,
                                                 securityToken ? securityToken : S(""));
}

// Runs with authMutex_ held by its callers; it does one fetch without checking the result and
// overwrites both the credential's keys and the cache entry of the URL.
void AWSAuth::fetchInitial(const std::shared_ptr<DezevCredentialInfo>& credential,
                           const std::string& url) {
    KestrunTime watch;
    KLOG(INFO) << "Update s3 auth: client will get token from STS service " << url;
    std::string id, secret, token;
    std::string target = url;
    AWSMetaClient::instance()->getTokenFromUrl(id, secret, token, target);
    KLOG(INFO) << "Auth initialized, time elapsed " << watch.elapsed2();
    auto keys = std::make_shared<DezevCredentialTokenInfo>(S(id), S(secret), S(token));
    credential->storeToken(keys);
    tokenCache_[url] = keys;
}

void AWSAuth::initAuth(const std::shared_ptr<DezevCredentialInfo>& credential, int authType) {
    // Token credentials return before the lock; nothing is fetched or cached, and s3AuthType_
    // keeps its old value.
    if (credential->isTokenCredential) return;
    std::lock_guard<std::mutex> lock(authMutex_);
    s3AuthType_ = authType;
    const std::string url = providerUrl(*credential);
    auto it = tokenCache_.find(url);
    // A cache hit hands the very same keys object to the credential, with no fetch.
    if (it != tokenCache_.end()) {
        credential->storeToken(it->second);
        return;
    }
    fetchInitial(credential, url);
}

void AWSAuth::updateAuth(const std::string& accessKeyId, const std::string& accessKeySecret,
                         const std::string& securityToken,
                         const std::shared_ptr<DezevCredentialInfo>& credential, int authType,
                         bool credentialRejected) {
    if (credential->isTokenCredential) {
        KLOG(INFO) << "updateAuth: skipped update for token credential.";
        return;
    }
    std::lock_guard<std::mutex> lock(authMutex_);
    s3AuthType_ = authType;
    const std::string url = providerUrl(*credential);
    auto it = tokenCache_.find(url);
    // With no cache entry this acts like initAuth: one fetch, no retry loop, and
    // credentialRejected plays no part.
    if (it == tokenCache_.end()) {
        fetchInitial(credential, url);
        return;
    }
    const std::shared_ptr<DezevCredentialTokenInfo> cached = it->second;
    // Keys that differ from the cache are stale. Example: threads A and B both fail with K1, A
    // renews the cache to K2, then B finds K1 differs from K2 and takes K2 without fetching.
    if (accessKeyId != *cached->accessKeyId || accessKeySecret != *cached->accessKeySecret ||
        securityToken != *cached->securityToken) {
        // Another request renewed the keys of this URL already.
        credential->storeToken(std::make_shared<DezevCredentialTokenInfo>(
            cached->accessKeyId, cached->accessKeySecret, cached->securityToken));
        return;
    }

    KestrunTime watch;
    // Copies taken before the loop, so every fetch is compared against the keys that failed, not
    // against an earlier fetch.
    const std::string oldId = *cached->accessKeyId;
    const std::string oldSecret = *cached->accessKeySecret;
    const std::string oldToken = *cached->securityToken;
    std::string id, secret, token;
    bool keyUpdated = false, secretUpdated = false, tokenUpdated = false;
    for (int n = 1;; ++n) {
        KLOG(INFO) << "Update s3 auth: will get token from STS service " << url;
        std::string target = url;
        AWSMetaClient::instance()->getTokenFromUrl(id, secret, token, target);
        keyUpdated = id != oldId;
        secretUpdated = secret != oldSecret;
        tokenUpdated = token != oldToken;
        KLOG(INFO) << "Update auth retry " << n << ": key updated = " << keyUpdated
                   << ", secret updated = " << secretUpdated
                   << ", token updated = " << tokenUpdated;
        // Without a rejection, unchanged keys are accepted as long as they are non-empty; after a
        // rejection at least one of the three must have changed.
        const bool accepted =
            !id.empty() && !secret.empty() &&
            !(credentialRejected && !keyUpdated && !secretUpdated && !tokenUpdated);
        // After the sixth fetch the loop stops even if the keys are not accepted, and the last
        // fetched keys are stored anyway.
        if (accepted || n >= kMaxRefetches) break;
        // The pause is n squared seconds: 1 s after the first fetch, 4 s after the second, up to
        // 25 s after the fifth, all while the lock is held.
        pause(static_cast<int64_t>(n) * n * 1000);
    }
    // Counts as fully updated only if all three changed; a new token with the same key id and
    // secret logs the other message.
    if (keyUpdated && secretUpdated && tokenUpdated) {
        KLOG(INFO) << "Auth updated, time elapsed " << watch.elapsed2();
    } else {
        KLOG(INFO) << "Auth not entirely updated, time elapsed " << watch.elapsed2();
    }
    auto keys = std::make_shared<DezevCredentialTokenInfo>(S(id), S(secret), S(token));
    credential->storeToken(keys);
    // Storing the new object means later updateAuth calls that bring the old keys take the
    // stale-keys branch instead of fetching.
    tokenCache_[url] = keys;
}

// Taking the lock keeps the swap from racing with pause, which runs under the same mutex.
void AWSAuth::setSleepForTest(std::function<void(int64_t)> sleep) {
    std::lock_guard<std::mutex> lock(authMutex_);
    sleep_ = std::move(sleep);
}

void AWSAuth::clearCacheForTest() {
    std::lock_guard<std::mutex> lock(authMutex_);
    tokenCache_.clear();
}

void AWSAuth::pause(int64_t ms) {
    // An empty function, whether the default or a null passed to setSleepForTest, falls back to a
    // real sleep.
    if (sleep_) {
        sleep_(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}
