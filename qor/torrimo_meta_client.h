#pragma once

// TorrimoMetaClient: where the object store and key-management service are, and which temporary
// keys to sign with, when no access key is configured. Sources: the platform's local meta server
// (plain text on one of ten consecutive ports), the compute instance's metadata service, any
// credential-service URL answering a credential document, and secrets:// files.
//
// Every exchange uses its own channel, so any thread may call at any time. Nothing throws: each
// operation reports through its bool result or its default value. Pauses between attempts go
// through the settings' sleeper.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/string_ptr.h"
#include "rpc/retry_policy.h"

// Refuses every retry inside the RPC layer: the SDK makes its own attempts.
class QorBrpcRetryPolicy : public rpc::RetryPolicy {
  public:
    bool DoRetry(const rpc::Controller*) const override { return false; }
};

struct TorrimoMetaClientSettings {
    struct EndpointRow {
        std::string region;
        std::string networkType;
        std::string endpoint;
    };
    std::string metaServerHost = "localhost";
    int metaServerPort = 10011;
    int metaServerPorts = 10;
    std::string metaDataUrl = "http://100.100.100.200/latest/meta-data/";
    std::string defaultRegion = "cn-north-1";
    std::string defaultNetworkType = "classical";
    std::string defaultRoleName = "TorrimoNOXInstanceForPYXRole";
    std::vector<EndpointRow> endpointTable;
    std::string kmsHostPrefix = "kms-vpc.";
    std::string serviceDomain = ".torrimo.com";
    std::string qorHostPrefix = "qor-";
    std::string internalHostSuffix = "-internal.torrimo.com";
    int connectTimeoutMs = 1000;
    int timeoutMs = 5000;
    std::function<void(std::chrono::milliseconds)> sleeper;
};

class TorrimoMetaClient {
  public:
    static std::shared_ptr<TorrimoMetaClient> instance();
    explicit TorrimoMetaClient(TorrimoMetaClientSettings settings = {});
    virtual ~TorrimoMetaClient() = default;

    // Replaces the settings (tests, start-up); clears the cached region and network type.
    void configure(TorrimoMetaClientSettings settings);

    // Asks the meta server for `path`: true with the body, or false with `def`.
    bool trySend(const std::string& path, const std::string& def, std::string& out);
    std::string getClusterRegionName();
    std::string getClusterNetworkType();
    // The role's keys from the meta server; "unknown" when it cannot be reached.
    std::string getRoleAccessKeyId();
    std::string getRoleAccessKeySecret();
    std::string getRoleSecurityToken();
    // The role's keys, all three, or false (the outputs untouched) when any is unavailable.
    bool getRoleCredentials(std::string& id, std::string& secret, std::string& token);
    std::string getKmsEndpointFromPyxMeta();
    std::string getQorEndpointFromPyxMeta();

    bool getNOXInfo(const std::string& item, const std::string& def, std::string& out);
    std::string getKmsEndpointFromNoxMeta();
    std::string getQorEndpointFromNoxMeta();
    StringPtr getNOXRoleName(const StringPtr& configuredRole);
    bool getTokenFromNoxService(std::string& id, std::string& secret, std::string& token,
                                const StringPtr& configuredRole);
    // Reads a credential document at `url`; true with all three keys.
    bool getTokenFromUrl(std::string& id, std::string& secret, std::string& token,
                         const std::string& url);
    // Keys from a secrets:// JSON file or from three files named by a prefix.
    bool getTokenFromSecrets(std::string& id, std::string& secret, std::string& token,
                             const std::string& endpoint);

  private:
    // 0 with the body; -1 when no channel could be set up; 1 when the request failed.
    int get(const std::string& url, std::string* body, std::string* error);
    void pause(std::chrono::milliseconds d);
    TorrimoMetaClientSettings settings();
    std::string cachedValue(std::string& slot, const char* path, const std::string& def);
    std::string kmsHost(std::string region);
    std::string qorHost(std::string region, std::string networkType);

    std::mutex settingsLock_;
    TorrimoMetaClientSettings settings_;
    QorBrpcRetryPolicy retryPolicy_;
    std::mutex cacheLock_;
    std::string cachedRegion_;
    std::string cachedNetworkType_;
    std::mutex roleLock_;
    StringPtr roleName_;
};
