/*
 * Answers where the object store and key service live and which role keys to use, from two HTTP
 * sources: a local meta server tried over a run of consecutive ports, and a metadata URL from the
 * settings. Each request goes through get, which builds a fresh channel from a snapshot of the
 * settings and turns off retries inside the RPC layer. That leaves every retry count and 100 ms
 * pause to trySend, getNOXInfo, getNOXRoleName and getTokenFromUrl. Region and network type from
 * the meta server are cached until configure swaps the settings, and the last role name learned is
 * kept in roleName_. kmsHost and qorHost turn a region into a host name.
 */
#include "qor/torrimo_meta_client.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "common/kestrun_log_message.h"
#include "common/secret_mask.h"
#include "qor/credential_document.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/http_header.h"

namespace {

std::string lower(std::string s) {
    // Each byte goes through unsigned char because std::tolower on a negative char value is
    // undefined.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// "http://host:port/path" -> "http://host:port" (the channel's address).
std::string rootOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = url.find('/', start);
    return slash == std::string::npos ? url : url.substr(0, slash);
}

}  // namespace

std::shared_ptr<TorrimoMetaClient> TorrimoMetaClient::instance() {
    // A function-local static, so it is built once, thread-safely, with default settings, and
    // every caller shares it.
    static const std::shared_ptr<TorrimoMetaClient> client = std::make_shared<TorrimoMetaClient>();
    return client;
}

TorrimoMetaClient::TorrimoMetaClient(TorrimoMetaClientSettings settings)
    : settings_(std::move(settings)),
      roleName_(std::make_shared<std::string>(settings_.defaultRoleName)) {}

void TorrimoMetaClient::configure(TorrimoMetaClientSettings settings) {
    {
        std::lock_guard<std::mutex> lock(settingsLock_);
        settings_ = std::move(settings);
    }
    // The two locks are taken one after the other, never together. Clearing the cache makes the
    // next region and network type reads ask the newly configured server; the stored role name is
    // kept.
    std::lock_guard<std::mutex> lock(cacheLock_);
    cachedRegion_.clear();
    cachedNetworkType_.clear();
}

TorrimoMetaClientSettings TorrimoMetaClient::settings() {
    // Returns a copy, so callers work from one consistent snapshot and never hold the lock during
    // network calls.
    std::lock_guard<std::mutex> lock(settingsLock_);
    return settings_;
}

void TorrimoMetaClient::pause(std::chrono::milliseconds d) {
    const auto sleeper = settings().sleeper;
    // A sleeper in the settings replaces real waiting, for example in tests.
    if (sleeper) {
        sleeper(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

int TorrimoMetaClient::get(const std::string& url, std::string* body, std::string* error) {
    const TorrimoMetaClientSettings s = settings();
    rpc::ChannelOptions options;
    options.connect_timeout_ms = s.connectTimeoutMs;
    options.timeout_ms = s.timeoutMs;
    options.protocol = "http";
    // With no retries here, each call of get is exactly one request; the callers count the
    // attempts.
    options.max_retry = 0;
    options.retry_policy = &retryPolicy_;
    rpc::Channel channel;
    // The channel is addressed at scheme, host and port only; the full URL goes on the request
    // below. A -1 leaves error untouched.
    if (channel.Init(rootOf(url).c_str(), &options) != 0) return -1;
    rpc::Controller cntl;
    cntl.http_request().uri().SetHttpURL(url);
    channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    if (cntl.Failed()) {
        *error = cntl.ErrorText();
        return 1;
    }
    *body = cntl.response_attachment().to_string();
    return 0;
}

bool TorrimoMetaClient::trySend(const std::string& path, const std::string& def, std::string& out) {
    const TorrimoMetaClientSettings s = settings();
    const std::string& host = s.metaServerHost;
    const int first = s.metaServerPort;
    const int ports = s.metaServerPorts;
    // With the defaults, ports 10011 to 10020 are tried, each up to three times with a 100 ms
    // pause after every failure, so at most 30 requests before the default is used. A port count
    // of zero or less skips the loop and yields the default at once.
    for (int port = first; port < first + ports; ++port) {
        const std::string url = "http://" + host + ":" + std::to_string(port) + path;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string body;
            std::string error;
            const int rc = get(url, &body, &error);
            // A channel that cannot be set up ends the whole search rather than moving on to the
            // next port.
            if (rc < 0) {
                KLOG(WARNING) << "Channel init failed " << url;
                out = def;
                return false;
            }
            if (rc == 0) {
                out = body;
                return true;
            }
            KLOG(WARNING) << "Failed to request " << url << " from MetaServer with error " << error;
            pause(std::chrono::milliseconds(100));
        }
    }
    KLOG(WARNING) << "Failed to request " << path
                  << " from MetaServer, using default value: " << def;
    out = def;
    return false;
}

std::string TorrimoMetaClient::cachedValue(std::string& slot, const char* path,
                                           const std::string& def) {
    // The lock is held across the network requests, so concurrent callers wait for one lookup
    // instead of each asking; both slots share this one lock.
    std::lock_guard<std::mutex> lock(cacheLock_);
    if (!slot.empty()) return slot;
    std::string out;
    // Only a successful answer is stored. After a default, the next call asks again, and an empty
    // body also leaves the slot empty.
    if (trySend(path, def, out)) slot = out;
    return out;
}

std::string TorrimoMetaClient::getClusterRegionName() {
    return cachedValue(cachedRegion_, "/cluster-region", settings().defaultRegion);
}

std::string TorrimoMetaClient::getClusterNetworkType() {
    return cachedValue(cachedNetworkType_, "/cluster-network-type", settings().defaultNetworkType);
}

std::string TorrimoMetaClient::getRoleAccessKeyId() {
    std::string out;
    trySend("/role-access-key-id", "unknown", out);
    return out;
}

std::string TorrimoMetaClient::getRoleAccessKeySecret() {
    std::string out;
    trySend("/role-access-key-secret", "unknown", out);
    return out;
}

std::string TorrimoMetaClient::getRoleSecurityToken() {
    std::string out;
    trySend("/role-security-token", "unknown", out);
    return out;
}

bool TorrimoMetaClient::getRoleCredentials(std::string& id, std::string& secret,
                                           std::string& token) {
    std::string i, s, t;
    // Short-circuits: after the first failure the later keys are not requested.
    if (!trySend("/role-access-key-id", "", i) || !trySend("/role-access-key-secret", "", s) ||
        !trySend("/role-security-token", "", t)) {
        return false;
    }
    id = i;
    secret = s;
    token = t;
    return true;
}

std::string TorrimoMetaClient::kmsHost(std::string region) {
    std::lock_guard<std::mutex> lock(settingsLock_);
    // With the default settings, "CN-North-1" becomes "kms-vpc.cn-north-1.torrimo.com".
    return settings_.kmsHostPrefix + lower(std::move(region)) + settings_.serviceDomain;
}

std::string TorrimoMetaClient::qorHost(std::string region, std::string networkType) {
    // Both inputs are lower-cased before the lookup, so only table rows written in lower case can
    // match.
    region = lower(std::move(region));
    networkType = lower(std::move(networkType));
    std::lock_guard<std::mutex> lock(settingsLock_);
    // The first matching row wins. Without one, the host is built from the region alone, e.g.
    // "qor-cn-north-1-internal.torrimo.com" with the default settings.
    for (const auto& row : settings_.endpointTable) {
        if (row.region == region && row.networkType == networkType) return row.endpoint;
    }
    return settings_.qorHostPrefix + region + settings_.internalHostSuffix;
}

std::string TorrimoMetaClient::getKmsEndpointFromPyxMeta() {
    return kmsHost(getClusterRegionName());
}

std::string TorrimoMetaClient::getQorEndpointFromPyxMeta() {
    std::string region = getClusterRegionName();
    return qorHost(region, getClusterNetworkType());
}

bool TorrimoMetaClient::getNOXInfo(const std::string& item, const std::string& def,
                                   std::string& out) {
    const std::string url = settings().metaDataUrl + item;
    KVLOG(99) << "get " << url;
    // Only this one URL is tried, up to ten times, 100 ms apart.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string body;
        std::string error;
        const int rc = get(url, &body, &error);
        if (rc < 0) {
            KLOG(WARNING) << "Channel init failed " << url;
            out = def;
            return false;
        }
        if (rc == 0) {
            out = body;
            return true;
        }
        KLOG(WARNING) << "Failed to request " << url << " from NoxServer with error " << error;
        pause(std::chrono::milliseconds(100));
    }
    KLOG(WARNING) << "Failed to request " << url << " from NoxServer, using default value: " << def;
    out = def;
    return false;
}

std::string TorrimoMetaClient::getKmsEndpointFromNoxMeta() {
    std::string region;
    // The result flag is ignored: on failure region already holds the default region.
    getNOXInfo("region-id", settings().defaultRegion, region);
    return kmsHost(region);
}

std::string TorrimoMetaClient::getQorEndpointFromNoxMeta() {
    const TorrimoMetaClientSettings s = settings();
    std::string region, type;
    getNOXInfo("region-id", s.defaultRegion, region);
    getNOXInfo("network-type", s.defaultNetworkType, type);
    return qorHost(region, type);
}

StringPtr TorrimoMetaClient::getNOXRoleName(const StringPtr& configuredRole) {
    const std::string url = settings().metaDataUrl + "Vessa/Security-credentials/";
    StringPtr role;
    {
        std::lock_guard<std::mutex> lock(roleLock_);
        // A non-empty configured role replaces the stored name and becomes the fallback returned
        // when the listing cannot be read.
        if (configuredRole && !configuredRole->empty()) roleName_ = configuredRole;
        role = roleName_;
    }
    KVLOG(99) << "Getting Nox Role from " << url;
    // The listing is read without the lock; only the stored name is guarded.
    std::string error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string body;
        const int rc = get(url, &body, &error);
        if (rc < 0) {
            KLOG(WARNING) << "get NOX roleName Channel init failed " << url;
            return role;
        }
        if (rc == 0) {
            // The whole response body is taken as the role name and stored for later calls.
            role = std::make_shared<std::string>(body);
            std::lock_guard<std::mutex> lock(roleLock_);
            roleName_ = role;
            return role;
        }
        pause(std::chrono::milliseconds(100));
    }
    KLOG(WARNING) << "Tried " << 3 << " times, failed to request " << url << "  with error "
                  << error << ", use default role " << (role ? role->c_str() : "<null>");
    return role;
}

bool TorrimoMetaClient::getTokenFromNoxService(std::string& id, std::string& secret,
                                               std::string& token,
                                               const StringPtr& configuredRole) {
    StringPtr role = getNOXRoleName(configuredRole);
    // A null or empty name means no role, so no credential request is made.
    if (!role || role->empty()) {
        KLOG(INFO) << "the NOX hasn't bind any role";
        return false;
    }
    KVLOG(99) << "get the NOX roleName with " << *role;
    return getTokenFromUrl(id, secret, token,
                           settings().metaDataUrl + "Vessa/Security-credentials/" + *role);
}

bool TorrimoMetaClient::getTokenFromUrl(std::string& id, std::string& secret, std::string& token,
                                        const std::string& url) {
    // Only the masked form of the URL is ever logged.
    const std::string shown = maskUrlUserInfo(url);
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string body;
        std::string error;
        const int rc = get(url, &body, &error);
        if (rc < 0) {
            KLOG(INFO) << "Failed create channel to " << shown;
            return false;
        }
        // Request failures, unparsable documents and documents lacking a member are all retried
        // after a 100 ms pause, up to ten attempts in all. Only a channel that cannot be set up
        // stops at once.
        if (rc != 0) {
            KLOG(WARNING) << "Fail to get secret from server " << shown;
            pause(std::chrono::milliseconds(100));
            continue;
        }
        const CredentialDocument doc = readCredentialDocument(body);
        if (!doc.parsed) {
            KLOG(WARNING) << "Json object from STS MetaService parse failed";
            pause(std::chrono::milliseconds(100));
            continue;
        }
        if (!doc.hasId || !doc.hasSecret || !doc.hasToken) {
            KLOG(WARNING) << "Json object from STS MetaService hasn't all member";
            pause(std::chrono::milliseconds(100));
            continue;
        }
        // The outputs are written only here, when all three members are present.
        id = doc.id;
        secret = doc.secret;
        token = doc.token;
        KLOG(INFO) << "Successfully get Secrets with AccessKeyId: " << id << " from " << shown;
        return true;
    }
    return false;
}
