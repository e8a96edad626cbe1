/*
 * Builds S3RequestOptions. Both constructors read the credential at once to compute the client
 * cache key, so cred must not be null, and a later setCredential leaves the key unchanged. applyTo
 * copies endpoint, region, addressing style and scheme into each request.
 */
#include "s3/call/s3_request_options.h"

#include "common/dezev_credential_info.h"
#include "s3/model/s3_abstract_http_request.h"

namespace {

// Prefixing the length keeps splits apart: the parts "ab" and "c" give "2:ab1:c", while "a" and
// "bc" give "1:a2:bc". A null part adds "0:".
void appendPart(std::string& key, const StringPtr& part) {
    const std::string text = part ? *part : std::string();
    key.append(std::to_string(text.size())).append(":").append(text);
}

}  // namespace

S3RequestOptions::S3RequestOptions(const StringPtr& endpoint,
                                   const std::shared_ptr<DezevCredentialInfo>& cred)
    : endpoint_(endpoint), credential_(cred), cacheKey_(cacheKeyOf(*cred)) {}

S3RequestOptions::S3RequestOptions(const StringPtr& endpoint,
                                   const std::shared_ptr<DezevCredentialInfo>& cred, int retryCount,
                                   int timeout, int connectionTimeout)
    : endpoint_(endpoint),
      credential_(cred),
      cacheKey_(cacheKeyOf(*cred)),
      retryCount_(retryCount),
      timeout_(timeout),
      connectionTimeout_(connectionTimeout) {}

StringPtr S3RequestOptions::cacheKeyOf(const DezevCredentialInfo& credential) {
    auto key = std::make_shared<std::string>();
    if (credential.isTokenCredential) {
        // The token is read once, at construction; a null token gives "token:0:0:0:".
        DezevCredentialTokenInfoPtr token = credential.loadToken();
        key->append("token:");
        appendPart(*key, token ? token->accessKeyId : nullptr);
        appendPart(*key, token ? token->accessKeySecret : nullptr);
        appendPart(*key, token ? token->securityToken : nullptr);
    } else {
        key->append("provider:");
        appendPart(*key, credential.provider ? credential.provider->endpoint : nullptr);
    }
    return key;
}

void S3RequestOptions::applyTo(S3AbstractHttpRequest& request) const {
    request.setEndpoint(endpoint_);
    // Copies the location only when it is set, so an unset region leaves the request's own value
    // in place.
    if (location_) request.setLocation(location_);
    request.setSecondLevelDomain(secondLevelDomain_);
    request.setEnableHttps(enableHttps_);
}
