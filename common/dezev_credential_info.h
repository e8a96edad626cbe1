#pragma once

// The credential record of the client library: how a client proves itself to an object store.
// Either a token credential (keys known up front: access key id, secret, optional security token)
// or a provider credential (an endpoint and an answer format from which a credential manager
// fetches temporary keys and installs them as the record's token).
//
// Every constructor leaves no string null: a missing value becomes a new empty string, a given
// shared string is kept as the same object. Nothing here fails or does input or output.
//
// Threading: the record is built by one thread before it is shared. Afterwards a credential
// manager may replace `token` as a whole (never the strings inside a token record) while other
// threads read it; such readers and the writer go through loadToken() and storeToken(), which
// make the pointer swap atomic.

#include <memory>
#include <string>

#include "common/string_ptr.h"

namespace kestrun::protocol::type {
class DezevCredentialProto;
}

// The keys of a credential. Never changed after construction: a refresh builds a new record.
struct DezevCredentialTokenInfo {
    StringPtr accessKeyId;
    StringPtr accessKeySecret;
    StringPtr securityToken;  // empty for long-term keys

    // Three new empty strings.
    DezevCredentialTokenInfo();
    // Keeps each pointer; a null one becomes a new empty string.
    DezevCredentialTokenInfo(const StringPtr& accessKeyId, const StringPtr& accessKeySecret,
                             const StringPtr& securityToken);
};
using DezevCredentialTokenInfoPtr = std::shared_ptr<DezevCredentialTokenInfo>;

// Where the temporary keys of a provider credential come from.
struct DezevCredentialProviderInfo {
    StringPtr format;    // "PLAIN", "JSON" or empty
    StringPtr endpoint;  // a credential-service address or a provider word

    // Note the order: endpoint first, though `format` is declared first. A null argument
    // leaves its member a new empty string.
    DezevCredentialProviderInfo(const StringPtr& endpoint, const StringPtr& format);
};
using DezevCredentialProviderInfoPtr = std::shared_ptr<DezevCredentialProviderInfo>;

struct DezevCredentialInfo {
    // true: the keys in `token` are used as given; false: `provider` names where keys come from.
    bool isTokenCredential = false;
    // Never null after any constructor. Read with loadToken() once the record is shared.
    DezevCredentialTokenInfoPtr token;
    // Null for a token credential, never null for a provider credential.
    DezevCredentialProviderInfoPtr provider;

    // A token credential from its keys (null pieces become empty strings).
    DezevCredentialInfo(const StringPtr& accessKeyId, const StringPtr& accessKeySecret,
                        const StringPtr& securityToken);
    // A provider credential from its endpoint and format; its keys start empty.
    DezevCredentialInfo(const StringPtr& endpoint, const StringPtr& format);
    // The record a credential message describes. A null message, or a message whose selected
    // nested record is absent or fails verification, gives the same kind of credential with
    // empty strings in place of what is missing (a provider credential with an empty endpoint
    // and an empty format, or a token credential with empty keys).
    explicit DezevCredentialInfo(
        const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& message);

    // The flag under the name the object-store SDK uses: keys given whole, not fetched.
    bool staticKey() const { return isTokenCredential; }

    // The current keys; safe against a concurrent storeToken().
    DezevCredentialTokenInfoPtr loadToken() const;
    // Installs new keys for every holder of the record. A null pointer is ignored, so that
    // `token` stays non-null.
    void storeToken(DezevCredentialTokenInfoPtr keys);
};
using DezevCredentialInfoPtr = std::shared_ptr<DezevCredentialInfo>;
