/*
 * Builds the client cache key that QorRequestOptions declares.
 */
#include "qor/qor_request_options.h"

namespace {

// Writes the length, a colon, then the text: "a","bc" gives "1:a2:bc" and "ab","c" gives
// "2:ab1:c", so the two keys differ.
void appendPart(std::string& key, const std::string& part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
}

}  // namespace

StringPtr QorRequestOptions::getCacheKey() const {
    auto key = std::make_shared<std::string>();
    if (credential_ && credential_->isTokenCredential) {
        auto keys = credential_->loadToken();
        // A leading S or P keeps a token key apart from a provider key.
        key->push_back('S');
        appendPart(*key, keys ? *keys->accessKeyId : "");
        appendPart(*key, keys ? *keys->accessKeySecret : "");
        appendPart(*key, keys ? *keys->securityToken : "");
    } else {
        key->push_back('P');
        appendPart(*key,
                   credential_ && credential_->provider ? *credential_->provider->endpoint : "");
    }
    appendPart(*key, std::to_string(retryCount_));
    appendPart(*key, std::to_string(timeout_));
    appendPart(*key, std::to_string(connectionTimeout_));
    return key;
}
