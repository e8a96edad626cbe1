/*
 * Builds and fills the per-operation context. Constructors wrap a credential, given as an info
 * object or as a protocol message. The header setters merge user headers into a map created on
 * first use. getRequestOptions copies the scalar settings into fresh request options, replacing
 * values of 0 or below with the class defaults. getContextKey derives a string from the
 * credential. The rename context only stores the atomic-rename mode and the lock-row settings it
 * was built with.
 */
#include "backend/qor_op_context.h"

#include "common/generated/user_request_header_proto.h"
#include "common/kestrun_log_message.h"
#include "common/secret_mask.h"
#include "qor/qor_request_options.h"

// Passes three null StringPtrs to the credential constructor. The stream's makeOptions and
// makeS3RequestOptions fall back to it when they have no context or no credential.
DezevCredentialInfoPtr emptyCredential() {
    return std::make_shared<DezevCredentialInfo>(StringPtr(), StringPtr(), StringPtr());
}

QorOpContext::QorOpContext(const DezevCredentialInfoPtr& credential) : credential_(credential) {}

QorOpContext::QorOpContext(
    const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& credential)
    : credential_(std::make_shared<DezevCredentialInfo>(credential)) {}

QorOpContext::QorOpContext(
    const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& credential,
    bool reuseClient)
    : credential_(std::make_shared<DezevCredentialInfo>(credential)), reuseClient_(reuseClient) {}

// The map is created on first use, so getUserRequestHeaders returns null until some header has
// been added.
void QorOpContext::addUserRequestHeader(const std::string& name, const StringPtr& value) {
    if (!userRequestHeaders_) userRequestHeaders_ = std::make_shared<HeaderMap>();
    userRequestHeaders_->emplace(name, value);  // the first value for a name stays
}

// A null list leaves the context untouched. A non-null list creates the map even when every
// element is skipped, so getRequestOptions will then attach an empty map.
void QorOpContext::setUserRequestHeaders(const std::shared_ptr<UserRequestHeaderList>& headers) {
    if (!headers) return;
    if (!userRequestHeaders_) userRequestHeaders_ = std::make_shared<HeaderMap>();
    for (const auto& header : *headers) {
        if (!header) continue;
        const StringPtr& name = header->getKey();
        // Null or empty names are skipped, but a null value is still stored under a valid name.
        if (!name || name->empty()) continue;
        // Header values can carry tokens: only the name reaches the log.
        KVLOG(99) << " setUserRequestHeaders " << *name << "#" << kSecretMask;
        addUserRequestHeader(*name, header->getValue());
    }
}

// Each atomic field is loaded once into a local, so the test and the value passed on come from the
// same read while a writer may change it. For example, timeout_ 0 gives 30000 and retryCount_ -1
// gives 5.
std::shared_ptr<QorRequestOptions> QorOpContext::getRequestOptions() const {
    auto options = std::make_shared<QorRequestOptions>(endpoint_, credential_);
    options->setSecondLevelDomain(useSLD_);
    options->setEnableHttps(enableHttps_);
    int32_t retries = retryCount_;
    options->setRetryCount(retries > 0 ? retries : kDefaultRetryCount);
    int64_t t = timeout_;
    options->setTimeout(static_cast<int32_t>(t > 0 ? t : kDefaultTimeout));
    t = connectionTimeout_;
    options->setConnectionTimeout(static_cast<int32_t>(t > 0 ? t : kDefaultConnectionTimeout));
    t = idleTimeout_;
    options->setIdleTimeout(static_cast<int32_t>(t > 0 ? t : kDefaultIdleTimeout));
    if (userRequestHeaders_) {
        KVLOG(99) << "hasUserRequestHeader" << 1;
        options->setRequestHeaders(userRequestHeaders_);
    }
    return options;
}

// A token credential gives its three token strings joined with no separator. Any other credential
// with a provider gives the provider's endpoint. No credential, a null token, or no provider gives
// an empty key.
StringPtr QorOpContext::getContextKey() const {
    auto key = std::make_shared<std::string>();
    if (!credential_) return key;
    if (credential_->isTokenCredential) {
        auto token = credential_->loadToken();
        if (token) {
            *key += *token->accessKeyId;
            *key += *token->accessKeySecret;
            *key += *token->securityToken;
        }
    } else if (credential_->provider) {
        *key = *credential_->provider->endpoint;
    }
    return key;
}

// Fields a constructor does not take keep their defaults: type NS, no lock options or credential,
// and lock timeout 100000.
QorRenameOpContext::QorRenameOpContext(bool atomicRename) : atomicRename_(atomicRename) {}

QorRenameOpContext::QorRenameOpContext(bool atomicRename, AtomicRenameType type)
    : atomicRename_(atomicRename), atomicRenameType_(type) {}

QorRenameOpContext::QorRenameOpContext(
    bool atomicRename, AtomicRenameType type,
    const std::shared_ptr<torrimo::cellvane::LodoOptions>& lodoOptions,
    const DezevCredentialInfoPtr& lodoCredential, const StringPtr& lodoTableName,
    int64_t lockTimeout)
    : atomicRename_(atomicRename),
      atomicRenameType_(type),
      lodoOptions_(lodoOptions),
      lodoCredential_(lodoCredential),
      lodoTableName_(lodoTableName),
      lockTimeout_(lockTimeout) {}
