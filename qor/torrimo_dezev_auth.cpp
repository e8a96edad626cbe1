/*
 * Picks the credential that object-store requests are signed with, fetches and renews the
 * temporary keys of provider credentials through the meta client, and resolves the default
 * object-store and key-management endpoints. Keys are cached per provider endpoint in
 * credentialCache_ under authLock_, and an entry's fetching flag lets one caller fetch while
 * others wait on fetched_. Network calls and retry pauses always run with authLock_ released.
 * Endpoints are cached under endpointLock_, which is taken before authLock_ whenever both are
 * held.
 */
#include "qor/torrimo_dezev_auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <thread>

#include "common/generated/dezev_credential_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "common/sync_logger.h"
#include "qor/torrimo_meta_client.h"

namespace {

// Logged whenever the default provider is neither PYX nor NOX_ROLE (nor a secrets path, in
// getQorCredential); in each such case PYX is used anyway.
constexpr const char* kNotFoundLine =
    "Default credential provider is not found and using PYX, you need set "
    "'default.credential.provider' with PYX or NOX_ROLE.";

bool isSecrets(const std::string& s) { return s.rfind("secrets://", 0) == 0; }

// An information line for the synchronous log and the main log.
void infoBoth(const std::string& line) {
    SyncLogger::getInstance()->log(__FILE__, __LINE__, KLOG_SEVERITY_INFO, line);
    KLOG(INFO) << line;
}

}  // namespace

// A function-local static, so it is built once even when threads race on the first call; the
// deleter is Destroy.
std::shared_ptr<TorrimoDezevAuth> TorrimoDezevAuth::getInstance() {
    static const std::shared_ptr<TorrimoDezevAuth> auth(new TorrimoDezevAuth(),
                                                        &TorrimoDezevAuth::Destroy);
    return auth;
}

TorrimoDezevAuth::TorrimoDezevAuth() : qorEndpoint_(std::make_shared<std::string>()) {}
TorrimoDezevAuth::~TorrimoDezevAuth() = default;

void TorrimoDezevAuth::configure(TorrimoDezevAuthSettings settings) {
    std::lock_guard<std::mutex> lock(authLock_);
    settings_ = std::move(settings);
}

void TorrimoDezevAuth::setMetaClient(std::shared_ptr<TorrimoMetaClient> client) {
    std::lock_guard<std::mutex> lock(authLock_);
    metaClient_ = std::move(client);
}

// A client injected by setMetaClient wins over the shared instance.
std::shared_ptr<TorrimoMetaClient> TorrimoDezevAuth::meta() {
    std::lock_guard<std::mutex> lock(authLock_);
    return metaClient_ ? metaClient_ : TorrimoMetaClient::instance();
}

// The two locks are taken one after the other, never together. This keeps the
// endpointLock_-then-authLock_ order that QorEndpoint relies on.
void TorrimoDezevAuth::resetForTesting() {
    {
        std::lock_guard<std::mutex> lock(authLock_);
        credentialCache_.clear();
        defaultProvider_.clear();
        noxRoleName_.reset();
    }
    std::lock_guard<std::mutex> lock(endpointLock_);
    qorEndpoint_ = std::make_shared<std::string>();
    kmsEndpoint_.clear();
}

// The sleeper is copied under the lock and called outside it, so a long pause never blocks other
// callers of authLock_.
void TorrimoDezevAuth::pause(std::chrono::milliseconds d) {
    std::function<void(std::chrono::milliseconds)> sleeper;
    {
        std::lock_guard<std::mutex> lock(authLock_);
        sleeper = settings_.sleeper;
    }
    if (sleeper) {
        sleeper(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

// "NOX" is taken as an alias of NOX_ROLE, and only that branch records the role name. Any other
// non-empty value, such as a secrets path or an STS URL, is stored as given and masked in the log.
// A null or empty provider clears the default.
void TorrimoDezevAuth::setDefaultProvider(const StringPtr& provider, const StringPtr& roleName) {
    std::lock_guard<std::mutex> lock(authLock_);
    if (provider && *provider == "PYX") {
        defaultProvider_ = "PYX";
    } else if (provider && (*provider == "NOX_ROLE" || *provider == "NOX")) {
        defaultProvider_ = "NOX_ROLE";
        noxRoleName_ = roleName;
    } else if (provider && !provider->empty()) {
        infoBoth("Default credential provider is config with " + maskUrlUserInfo(*provider));
        defaultProvider_ = *provider;
    } else {
        infoBoth(std::string("Default credential provider is not config ") +
                 (provider ? "" : "<null>"));
        defaultProvider_.clear();
    }
}

std::string TorrimoDezevAuth::defaultProvider() {
    std::lock_guard<std::mutex> lock(authLock_);
    return defaultProvider_;
}

// Static keys need both id and secret; the token may be null. Otherwise the default provider
// decides. A value that is neither PYX, NOX_ROLE nor a secrets path, including an STS URL or an
// empty default, falls back to a PYX credential.
DezevCredentialInfoPtr TorrimoDezevAuth::getQorCredential(const StringPtr& id,
                                                          const StringPtr& secret,
                                                          const StringPtr& token) {
    if (id && !id->empty() && secret && !secret->empty()) {
        return std::make_shared<DezevCredentialInfo>(id, secret, token);
    }
    const std::string provider = defaultProvider();
    DezevCredentialInfoPtr credential;
    if (provider == "PYX") {
        KLOG(INFO) << "QorCredential will get token from PYX meta server";
        credential = std::make_shared<DezevCredentialInfo>(S("PYX"), S("JSON"));
    } else if (provider == "NOX_ROLE") {
        KLOG(INFO) << "QorCredential will get token from NOX server";
        credential = std::make_shared<DezevCredentialInfo>(S("NOX_ROLE"), S("JSON"));
    } else if (isSecrets(provider)) {
        KLOG(INFO) << "QorCredential will get token from Secrets PrefixPath: " << provider;
        credential = std::make_shared<DezevCredentialInfo>(S(provider), S("PLAIN"));
    } else {
        KLOG(INFO) << kNotFoundLine;
        credential = std::make_shared<DezevCredentialInfo>(S("PYX"), S("JSON"));
    }
    // The result is ignored: the credential is returned even when no keys could be fetched.
    initAuth(credential);
    return credential;
}

// The endpoint text selects the meta-client call, which fills the fields of keys in place. The
// result is that call's own success, and `update` changes only the log wording.
bool TorrimoDezevAuth::fetch(const std::string& endpoint, bool update, Keys* keys) {
    auto client = meta();
    if (endpoint == "PYX") {
        KLOG(INFO) << (update ? "Update qor auth: will get token from PYX meta server"
                              : "Update qor auth: client will get token from PYX meta server");
        return client->getRoleCredentials(keys->id, keys->secret, keys->token);
    }
    if (endpoint == "NOX_ROLE") {
        KLOG(INFO) << (update ? "Update qor auth: will get token from NOX service"
                              : "Update qor auth: client will get token from NOX service");
        // Copied under the lock because fetch runs with authLock_ released.
        StringPtr role;
        {
            std::lock_guard<std::mutex> lock(authLock_);
            role = noxRoleName_;
        }
        return client->getTokenFromNoxService(keys->id, keys->secret, keys->token, role);
    }
    if (isSecrets(endpoint)) {
        KLOG(INFO) << "Update qor auth: client will get token from Secrets PrefixPath: "
                   << endpoint;
        return client->getTokenFromSecrets(keys->id, keys->secret, keys->token, endpoint);
    }
    KLOG(INFO) << (update ? "Update qor auth: will get token from STS service "
                          : "Update qor auth: client will get token from STS service ")
               << maskUrlUserInfo(endpoint);
    return client->getTokenFromUrl(keys->id, keys->secret, keys->token, endpoint);
}

// keys are replaced only by a successful fetch. The loop stops once they are complete or the
// attempts run out, and even a maxAttempts of zero or less makes one attempt. With the default of
// 6, the pauses after attempts 1 to 5 are 1, 4, 9, 16 and 25 seconds, 55 seconds in all.
TorrimoDezevAuth::Keys TorrimoDezevAuth::initialFetch(const std::string& endpoint) {
    int attempts = 0;
    {
        std::lock_guard<std::mutex> lock(authLock_);
        attempts = settings_.maxAttempts;
    }
    KestrunTime watch;
    Keys keys;
    for (int n = 1;; ++n) {
        Keys got;
        if (fetch(endpoint, false, &got)) keys = got;
        if (keys.complete() || n >= attempts) break;
        pause(std::chrono::seconds(n * n));
    }
    KLOG(INFO) << "Auth initialized, time elapsed " << watch.elapsed2();
    return keys;
}

TorrimoDezevAuth::Keys TorrimoDezevAuth::renewFetch(const std::string& endpoint, const Keys& old,
                                                    bool force) {
    int attempts = 0;
    {
        std::lock_guard<std::mutex> lock(authLock_);
        attempts = settings_.maxAttempts;
    }
    KestrunTime watch;
    Keys fresh;
    for (int n = 1;; ++n) {
        Keys got;
        // Output left behind by a failed call is discarded, so a failure always counts as empty
        // keys.
        if (!fetch(endpoint, true, &got)) got = Keys();
        fresh = got;
        KLOG(INFO) << "Update auth retry " << n << ": key updated = " << (fresh.id != old.id)
                   << ", secret updated = " << (fresh.secret != old.secret)
                   << ", token updated = " << (fresh.token != old.token);
        const bool same =
            fresh.id == old.id && fresh.secret == old.secret && fresh.token == old.token;
        // With force, a complete but unchanged set does not end the loop, so the fetch is retried
        // until the attempts run out and the last set is returned.
        if (fresh.complete() && !(same && force)) break;
        if (n >= attempts) break;
        pause(std::chrono::seconds(n * n));
    }
    // Only a change of all three values counts as fully updated, so a provider that never issues a
    // token always logs "not entirely".
    if (fresh.id != old.id && fresh.secret != old.secret && fresh.token != old.token) {
        KLOG(INFO) << "Auth updated, time elapsed " << watch.elapsed2();
    } else {
        KLOG(INFO) << "Auth not entirely updated, time elapsed " << watch.elapsed2();
    }
    return fresh;
}

// Called with lock held. The deadline is computed once, so spurious wakeups cannot stretch the
// wait. waited becomes true whenever another fetch was in progress at entry, and a timeout fails
// only if that fetch is still running.
bool TorrimoDezevAuth::waitForFetch(std::unique_lock<std::mutex>& lock, Entry& entry,
                                    bool* waited) {
    const auto deadline = std::chrono::steady_clock::now() + settings_.waitBound;
    while (entry.fetching) {
        *waited = true;
        if (fetched_.wait_until(lock, deadline) == std::cv_status::timeout && entry.fetching) {
            KLOG(WARNING) << "Gave up waiting for the credential provider's keys after "
                          << settings_.waitBound.count() << " ms";
            return false;
        }
    }
    return true;
}

// References to unordered_map elements stay valid when other callers insert entries, so entry can
// be used again after the lock is retaken.
bool TorrimoDezevAuth::runInitialFetch(std::unique_lock<std::mutex>& lock, Entry& entry,
                                       const std::string& endpoint,
                                       const DezevCredentialInfoPtr& credential) {
    entry.fetching = true;
    lock.unlock();
    Keys keys = initialFetch(endpoint);
    lock.lock();
    entry.fetching = false;
    // Only complete keys are cached and stored. Waiters are woken in both cases, and they find no
    // keys and return false.
    if (keys.complete()) {
        entry.keys =
            std::make_shared<DezevCredentialTokenInfo>(S(keys.id), S(keys.secret), S(keys.token));
        credential->storeToken(entry.keys);
    }
    fetched_.notify_all();
    return keys.complete();
}

// A null credential gives false and a token credential gives true without any fetch. Credentials
// naming the same provider endpoint share one cache entry and so one set of keys.
bool TorrimoDezevAuth::initAuth(const DezevCredentialInfoPtr& credential) {
    if (!credential || credential->isTokenCredential) return credential != nullptr;
    const std::string endpoint = credential->provider ? *credential->provider->endpoint : "";
    if (endpoint.empty()) return false;
    std::unique_lock<std::mutex> lock(authLock_);
    Entry& entry = credentialCache_[endpoint];
    bool waited = false;
    if (!waitForFetch(lock, entry, &waited)) return false;
    if (entry.keys) {
        credential->storeToken(entry.keys);
        return true;
    }
    // The fetch this caller waited for found no keys: report that rather than fetch again.
    if (waited) return false;
    return runInitialFetch(lock, entry, endpoint, credential);
}

bool TorrimoDezevAuth::updateAuth(const std::string& id, const std::string& secret,
                                  const std::string& token,
                                  const DezevCredentialInfoPtr& credential, bool force) {
    if (!credential) return false;
    if (credential->isTokenCredential) {
        KLOG(INFO) << "updateAuth: skipped update for token credential.";
        return true;
    }
    // An empty endpoint, including a credential with no provider, has no cache entry and fails.
    const std::string endpoint = credential->provider ? *credential->provider->endpoint : "";
    if (endpoint.empty()) return false;
    std::unique_lock<std::mutex> lock(authLock_);
    Entry& entry = credentialCache_[endpoint];
    bool waited = false;
    if (!waitForFetch(lock, entry, &waited)) return false;
    if (!entry.keys) {
        // As in initAuth, a waiter whose fetch found nothing reports failure rather than fetching
        // again.
        if (waited) return false;
        return runInitialFetch(lock, entry, endpoint, credential);
    }
    const auto current = entry.keys;
    // Keys that were installed while this caller waited count as renewed even when they equal the
    // refused ones.
    if (waited || *current->accessKeyId != id || *current->accessKeySecret != secret ||
        *current->securityToken != token) {
        // Someone renewed the keys since the refused request was signed.
        credential->storeToken(std::make_shared<DezevCredentialTokenInfo>(
            current->accessKeyId, current->accessKeySecret, current->securityToken));
        return true;
    }
    // From here on, this caller is the single renewer of the entry and the others wait in
    // waitForFetch.
    entry.fetching = true;
    lock.unlock();
    const Keys old{*current->accessKeyId, *current->accessKeySecret, *current->securityToken};
    Keys fresh = renewFetch(endpoint, old, force);
    lock.lock();
    entry.fetching = false;
    if (fresh.complete()) {
        entry.keys = std::make_shared<DezevCredentialTokenInfo>(S(fresh.id), S(fresh.secret),
                                                                S(fresh.token));
    }
    // A failed renewal keeps the last good keys rather than installing empty ones.
    credential->storeToken(entry.keys);
    fetched_.notify_all();
    return fresh.complete();
}

// The endpoint is cached once it is non-empty. An empty answer from the meta server is therefore
// asked for again on the next call. A secrets or URL default provider resolves through PYX meta.
StringPtr TorrimoDezevAuth::QorEndpoint() {
    std::lock_guard<std::mutex> lock(endpointLock_);
    if (qorEndpoint_->empty()) {
        const std::string provider = defaultProvider();
        auto client = meta();
        if (provider == "PYX") {
            qorEndpoint_ = S(client->getQorEndpointFromPyxMeta());
            KVLOG(99) << "Get endpoint from PYX meta server." << *qorEndpoint_;
        } else if (provider == "NOX_ROLE") {
            qorEndpoint_ = S(client->getQorEndpointFromNoxMeta());
            KVLOG(99) << "Get endpoint from NOX meta server." << *qorEndpoint_;
        } else {
            KLOG(INFO) << kNotFoundLine;
            qorEndpoint_ = S(client->getQorEndpointFromPyxMeta());
        }
    }
    return qorEndpoint_;
}

// Same lazy resolution as QorEndpoint, but the cached string is returned as a copy.
std::string TorrimoDezevAuth::KmsEndpoint() {
    std::lock_guard<std::mutex> lock(endpointLock_);
    if (kmsEndpoint_.empty()) {
        const std::string provider = defaultProvider();
        auto client = meta();
        if (provider == "PYX") {
            kmsEndpoint_ = client->getKmsEndpointFromPyxMeta();
            KVLOG(99) << "Get endpoint from PYX meta server." << kmsEndpoint_;
        } else if (provider == "NOX_ROLE") {
            kmsEndpoint_ = client->getKmsEndpointFromNoxMeta();
            KVLOG(99) << "Get endpoint from NOX meta server." << kmsEndpoint_;
        } else {
            KLOG(INFO) << kNotFoundLine;
            kmsEndpoint_ = client->getKmsEndpointFromPyxMeta();
        }
    }
    return kmsEndpoint_;
}

// User info in the URL overrides only when it has both id and secret; otherwise fallback is
// returned unchanged, even when null.
DezevCredentialInfoPtr TorrimoDezevAuth::getQorUrlCredential(
    KestrunUrl& url, const DezevCredentialInfoPtr& fallback) {
    std::string id, secret, token;
    url.getQorAuth(id, secret, token);
    if (!id.empty() && !secret.empty()) {
        return std::make_shared<DezevCredentialInfo>(S(id), S(secret), S(token));
    }
    return fallback;
}

bool TorrimoDezevAuth::isAcceptableRemoteProvider(const std::string& endpoint) {
    if (endpoint.find("://") == std::string::npos || isSecrets(endpoint)) return true;
    if (endpoint.rfind("https://", 0) == 0) return true;
    if (endpoint.rfind("http://", 0) != 0) return false;
    KestrunUrl url(endpoint);
    std::string host = url.getHost();
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    in_addr v4{};
    // ntohl puts the address in host order, so shifting right by 24 leaves the first octet.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

DezevCredentialInfoPtr TorrimoDezevAuth::getQorUrlCredential(
    const std::shared_ptr<KestrunUrl>& url,
    const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& message) {
    if (url) {
        std::string id, secret, token;
        url->getQorAuth(id, secret, token);
        if (!id.empty() && !secret.empty()) {
            return std::make_shared<DezevCredentialInfo>(S(id), S(secret), S(token));
        }
    }
    auto credential = std::make_shared<DezevCredentialInfo>(message);
    if (credential->provider && !isAcceptableRemoteProvider(*credential->provider->endpoint)) {
        KLOG(WARNING) << "Refused credential provider "
                      << maskUrlUserInfo(*credential->provider->endpoint)
                      << " from a remote message: only https or loopback URLs are accepted";
        // The refused endpoint is emptied rather than rejected, so a later initAuth or updateAuth
        // on this credential returns false without contacting it.
        credential->provider->endpoint = std::make_shared<std::string>();
    }
    return credential;
}
