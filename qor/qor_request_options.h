#pragma once

// QorRequestOptions: the settings of one object-store client: endpoint, credential, retry count,
// time-outs, addressing style, HTTPS and extra headers. Filled in before it is shared, then read
// by many threads.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/dezev_credential_info.h"
#include "common/string_ptr.h"

class QorRequestOptions {
  public:
    using HeaderMapPtr = std::shared_ptr<std::unordered_map<std::string, StringPtr>>;

    QorRequestOptions(const StringPtr& endpoint, const DezevCredentialInfoPtr& credential)
        : endpoint_(endpoint), credential_(credential) {}
    QorRequestOptions(const StringPtr& endpoint, const DezevCredentialInfoPtr& credential,
                      int32_t retryCount, int32_t timeout, int32_t connectionTimeout)
        : endpoint_(endpoint),
          credential_(credential),
          retryCount_(retryCount),
          timeout_(timeout),
          connectionTimeout_(connectionTimeout) {}

    StringPtr getEndpoint() const { return endpoint_; }
    void setEndpoint(const StringPtr& v) { endpoint_ = v; }
    const DezevCredentialInfoPtr& getCredential() const { return credential_; }
    void setCredential(const DezevCredentialInfoPtr& v) { credential_ = v; }
    int32_t getRetryCount() const { return retryCount_; }
    void setRetryCount(int32_t v) { retryCount_ = v; }
    int32_t getTimeout() const { return timeout_; }
    void setTimeout(int32_t v) { timeout_ = v; }
    int32_t getConnectionTimeout() const { return connectionTimeout_; }
    void setConnectionTimeout(int32_t v) { connectionTimeout_ = v; }
    int32_t getIdleTimeout() const { return idleTimeout_; }
    void setIdleTimeout(int32_t v) { idleTimeout_ = v; }
    bool getSecondLevelDomain() const { return secondLevelDomain_; }
    void setSecondLevelDomain(bool v) { secondLevelDomain_ = v; }
    bool getEnableHttps() const { return enableHttps_; }
    void setEnableHttps(bool v) { enableHttps_ = v; }
    const HeaderMapPtr& getRequestHeaders() const { return requestHeaders_; }
    void setRequestHeaders(const HeaderMapPtr& v) { requestHeaders_ = v; }

    // The client cache key: the credential (its key id, secret and token, or its provider
    // endpoint) and the three numbers, each part length-prefixed so that no two different
    // settings share a key. It holds secrets: never log it.
    StringPtr getCacheKey() const;

  private:
    StringPtr endpoint_;
    DezevCredentialInfoPtr credential_;
    int32_t retryCount_ = 5;
    int32_t timeout_ = 30000;
    int32_t connectionTimeout_ = 5000;
    int32_t idleTimeout_ = 30000;
    bool secondLevelDomain_ = false;
    bool enableHttps_ = false;
    HeaderMapPtr requestHeaders_;
};
using QorRequestOptionsPtr = std::shared_ptr<QorRequestOptions>;
