/*
 * Builds credential records in three ways: from given keys, from a provider endpoint and format,
 * or from a decoded credential message. Every string reaches its member through orEmpty, either
 * directly or through a nested record's constructor, so no member string ends up null. The message
 * constructor picks the kind from the message's use-token flag and fills the nested record from
 * the matching sub-message. After a record is shared, its token pointer is swapped only through
 * loadToken and storeToken.
 */
#include "common/dezev_credential_info.h"

#include <atomic>

#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_provider_proto.h"
#include "common/generated/dezev_credential_token_proto.h"

namespace {

// Passes a non-null pointer through unchanged, so several records may hold the same string object;
// only a null gets a fresh empty string.
StringPtr orEmpty(const StringPtr& s) { return s ? s : std::make_shared<std::string>(); }

// The format code of a provider message: 0 plain text, 1 JSON, anything else unknown.
StringPtr formatText(int code) {
    // Each call returns a new string: code 1 gives "JSON", code 7 gives an empty string, and the
    // provider record then holds that empty format.
    switch (code) {
        case 0:
            return std::make_shared<std::string>("PLAIN");
        case 1:
            return std::make_shared<std::string>("JSON");
        default:
            return std::make_shared<std::string>();
    }
}

}  // namespace

DezevCredentialTokenInfo::DezevCredentialTokenInfo()
    : accessKeyId(std::make_shared<std::string>()),
      accessKeySecret(std::make_shared<std::string>()),
      securityToken(std::make_shared<std::string>()) {}

DezevCredentialTokenInfo::DezevCredentialTokenInfo(const StringPtr& id, const StringPtr& secret,
                                                   const StringPtr& securityToken)
    : accessKeyId(orEmpty(id)),
      accessKeySecret(orEmpty(secret)),
      securityToken(orEmpty(securityToken)) {}

DezevCredentialProviderInfo::DezevCredentialProviderInfo(const StringPtr& endpoint,
                                                         const StringPtr& format)
    : format(orEmpty(format)), endpoint(orEmpty(endpoint)) {}

DezevCredentialInfo::DezevCredentialInfo(const StringPtr& accessKeyId,
                                         const StringPtr& accessKeySecret,
                                         const StringPtr& securityToken)
    : isTokenCredential(true),
      token(std::make_shared<DezevCredentialTokenInfo>(accessKeyId, accessKeySecret,
                                                       securityToken)) {}

// The token starts as an empty-key record rather than null, so loadToken returns a usable record
// before any storeToken.
DezevCredentialInfo::DezevCredentialInfo(const StringPtr& endpoint, const StringPtr& format)
    : isTokenCredential(false),
      token(std::make_shared<DezevCredentialTokenInfo>()),
      provider(std::make_shared<DezevCredentialProviderInfo>(endpoint, format)) {}

DezevCredentialInfo::DezevCredentialInfo(
    const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& message) {
    // A null message and a message with use-token false both go to the provider branch below.
    if (message && message->getUseToken()) {
        isTokenCredential = true;
        if (auto keys = message->getToken()) {
            token = std::make_shared<DezevCredentialTokenInfo>(
                keys->getAccessKeyId(), keys->getAccessKeySecret(), keys->getSecurityToken());
        } else {
            // A token credential without its token sub-message still gets three empty keys, not a
            // null token.
            token = std::make_shared<DezevCredentialTokenInfo>();
        }
        // Returning here leaves provider null, which marks the token kind alongside
        // isTokenCredential.
        return;
    }
    // isTokenCredential keeps its default false for this branch.
    token = std::make_shared<DezevCredentialTokenInfo>();
    // The conditional avoids calling getProvider on a null message, which then takes the else
    // branch.
    if (auto source = message ? message->getProvider() : nullptr) {
        provider = std::make_shared<DezevCredentialProviderInfo>(source->getEndpoint(),
                                                                 formatText(source->getFormat()));
    } else {
        // The provider constructor turns both nulls into empty strings.
        provider = std::make_shared<DezevCredentialProviderInfo>(nullptr, nullptr);
    }
}

DezevCredentialTokenInfoPtr DezevCredentialInfo::loadToken() const {
    // The caller gets its own reference, so the record it reads stays alive even if storeToken
    // replaces the pointer right after.
    return std::atomic_load(&token);
}

void DezevCredentialInfo::storeToken(DezevCredentialTokenInfoPtr keys) {
    // Moving avoids an extra reference-count step on the incoming pointer.
    if (keys) std::atomic_store(&token, std::move(keys));
}
