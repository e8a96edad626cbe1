#pragma once

// S3RequestOptions: what a caller of the S3 SDK asks an HTTP client for: the store's endpoint,
// an optional region, the credential, the number of attempts, three timeouts, the signature
// scheme, the addressing flags and the TLS settings of https endpoints. Callers copy endpoint,
// region and flags into every request they build; the client takes the credential, the attempt
// count, the timeouts, the auth type and the TLS settings.
//
// The cache key under which S3ClientFactory keeps one client is computed once, from the
// credential only. It keeps the parts apart (each is length-prefixed, and token and provider
// credentials are marked), so that different credentials never share a client.
//
// One caller at a time; no lock. Setters keep the caller's shared pointers.

#include <memory>
#include <string>

#include "common/string_ptr.h"
#include "s3/common/s3_tls_options.h"

struct DezevCredentialInfo;
class S3AbstractHttpRequest;

class S3RequestOptions {
  public:
    S3RequestOptions(const StringPtr& endpoint, const std::shared_ptr<DezevCredentialInfo>& cred);
    S3RequestOptions(const StringPtr& endpoint, const std::shared_ptr<DezevCredentialInfo>& cred,
                     int retryCount, int timeout, int connectionTimeout);

    StringPtr getEndpoint() const { return endpoint_; }
    void setEndpoint(const StringPtr& endpoint) { endpoint_ = endpoint; }
    StringPtr getLocation() const { return location_; }
    void setLocation(const StringPtr& location) { location_ = location; }
    const std::shared_ptr<DezevCredentialInfo>& getCredential() const { return credential_; }
    void setCredential(const std::shared_ptr<DezevCredentialInfo>& c) { credential_ = c; }
    StringPtr getCacheKey() const { return cacheKey_; }
    int getRetryCount() const { return retryCount_; }
    void setRetryCount(int n) { retryCount_ = n; }
    int getTimeout() const { return timeout_; }
    void setTimeout(int ms) { timeout_ = ms; }
    int getConnectionTimeout() const { return connectionTimeout_; }
    void setConnectionTimeout(int ms) { connectionTimeout_ = ms; }
    int getIdleTimeout() const { return idleTimeout_; }
    void setIdleTimeout(int ms) { idleTimeout_ = ms; }
    int getAuthType() const { return authType_; }
    void setAuthType(int type) { authType_ = type; }
    bool getSecondLevelDomain() const { return secondLevelDomain_; }
    void setSecondLevelDomain(bool pathStyle) { secondLevelDomain_ = pathStyle; }
    bool getEnableHttps() const { return enableHttps_; }
    void setEnableHttps(bool https) { enableHttps_ = https; }
    const S3TlsOptions& getTlsOptions() const { return tls_; }
    void setTlsOptions(const S3TlsOptions& tls) { tls_ = tls; }

    // Copies endpoint, region, addressing style and scheme into a request.
    void applyTo(S3AbstractHttpRequest& request) const;

    // The key of a credential: "token:" or "provider:" followed by each part as its length,
    // a colon and its text.
    static StringPtr cacheKeyOf(const DezevCredentialInfo& credential);

  private:
    StringPtr endpoint_;
    StringPtr location_;
    std::shared_ptr<DezevCredentialInfo> credential_;
    StringPtr cacheKey_;
    int retryCount_ = 1;
    int timeout_ = 30000;
    int connectionTimeout_ = 5000;
    int idleTimeout_ = 30000;
    int authType_ = 0;
    bool secondLevelDomain_ = false;
    bool enableHttps_ = false;
    S3TlsOptions tls_;
};
