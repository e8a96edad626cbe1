#pragma once

// QorOpContext: the settings of one object-store or S3 operation: the credential to sign with,
// the endpoint, path-style addressing, https, retry count, three time-outs and extra request
// headers. Filled by the component that resolves a path, then shared read-only by every request,
// task and stream of the operation. The scalar settings are atomic, because a writer may adjust
// them between flushes while its part uploads read them.
//
// QorRenameOpContext: whether a rename must be atomic, how, and the settings of the table-service
// lock row that guards it.
//
// Secrets: getContextKey() joins the key id, secret and token; it is an in-memory key only and is
// never logged or printed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/dezev_credential_info.h"
#include "common/generated/message_enums.h"
#include "common/string_ptr.h"

namespace kestrun::protocol::type {
class DezevCredentialProto;
class UserRequestHeaderProto;
}  // namespace kestrun::protocol::type
namespace torrimo::cellvane {
struct LodoOptions;
}

class QorRequestOptions;
using kestrun::protocol::type::AtomicRenameType;

class QorOpContext {
  public:
    using HeaderMap = std::unordered_map<std::string, StringPtr>;
    using HeaderMapPtr = std::shared_ptr<HeaderMap>;
    using UserRequestHeaderList =
        std::vector<std::shared_ptr<kestrun::protocol::type::UserRequestHeaderProto>>;

    static constexpr int32_t kDefaultRetryCount = 5;
    static constexpr int64_t kDefaultTimeout = 30000;
    static constexpr int64_t kDefaultConnectionTimeout = 5000;
    static constexpr int64_t kDefaultIdleTimeout = 30000;

    explicit QorOpContext(const DezevCredentialInfoPtr& credential);
    explicit QorOpContext(
        const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& credential);
    QorOpContext(const std::shared_ptr<kestrun::protocol::type::DezevCredentialProto>& credential,
                 bool reuseClient);
    virtual ~QorOpContext() = default;

    const DezevCredentialInfoPtr& getQorCredential() const { return credential_; }
    void setEndpoint(const StringPtr& endpoint) { endpoint_ = endpoint; }
    const StringPtr& getEndpoint() const { return endpoint_; }
    void setUseSLD(bool v) { useSLD_ = v; }
    bool getUseSLD() const { return useSLD_; }
    void setEnableHttps(bool v) { enableHttps_ = v; }
    bool getEnableHttps() const { return enableHttps_; }
    void setRetryCount(int32_t v) { retryCount_ = v; }
    int32_t getRetryCount() const { return retryCount_; }
    void setTimeout(int64_t v) { timeout_ = v; }
    int64_t getTimeout() const { return timeout_; }
    void setConnectionTimeout(int64_t v) { connectionTimeout_ = v; }
    int64_t getConnectionTimeout() const { return connectionTimeout_; }
    void setIdleTimeout(int64_t v) { idleTimeout_ = v; }
    int64_t getIdleTimeout() const { return idleTimeout_; }
    const HeaderMapPtr& getUserRequestHeaders() const { return userRequestHeaders_; }
    bool isReuseClient() const { return reuseClient_; }
    bool hasEmbedClient() const { return false; }

    // Adds the headers of the list; the first value stored for a name stays. Elements without a
    // name are skipped. Only while the context is being filled.
    void setUserRequestHeaders(const std::shared_ptr<UserRequestHeaderList>& headers);
    // Adds one header (same first-value-stays rule); for callers that have no message list.
    void addUserRequestHeader(const std::string& name, const StringPtr& value);

    // New object-store request options from the context; values of 0 or below take the defaults.
    std::shared_ptr<QorRequestOptions> getRequestOptions() const;

    // Identifies the credential: key id, secret and token joined (a key credential), or the
    // provider string. Holds secrets: never log it. An empty string without a credential.
    StringPtr getContextKey() const;

  private:
    DezevCredentialInfoPtr credential_;
    StringPtr endpoint_;
    bool reuseClient_ = false;
    std::atomic<bool> useSLD_{false};
    std::atomic<bool> enableHttps_{false};
    std::atomic<int32_t> retryCount_{kDefaultRetryCount};
    std::atomic<int64_t> timeout_{kDefaultTimeout};
    std::atomic<int64_t> connectionTimeout_{kDefaultConnectionTimeout};
    std::atomic<int64_t> idleTimeout_{kDefaultIdleTimeout};
    HeaderMapPtr userRequestHeaders_;
};
using QorOpContextPtr = std::shared_ptr<QorOpContext>;

// A token credential with empty keys, for callers that were given none.
DezevCredentialInfoPtr emptyCredential();

class QorRenameOpContext {
  public:
    static constexpr int64_t kDefaultLockTimeout = 100000;

    // Not atomic, or atomic of an unstated type (NS is assumed).
    explicit QorRenameOpContext(bool atomicRename);
    QorRenameOpContext(bool atomicRename, AtomicRenameType type);
    QorRenameOpContext(bool atomicRename, AtomicRenameType type,
                       const std::shared_ptr<torrimo::cellvane::LodoOptions>& lodoOptions,
                       const DezevCredentialInfoPtr& lodoCredential, const StringPtr& lodoTableName,
                       int64_t lockTimeout);

    bool isAtomicRename() const { return atomicRename_; }
    AtomicRenameType getAtomicRenameType() const { return atomicRenameType_; }
    const std::shared_ptr<torrimo::cellvane::LodoOptions>& getLodoOption() const {
        return lodoOptions_;
    }
    const DezevCredentialInfoPtr& getLodoCredential() const { return lodoCredential_; }
    const StringPtr& getLodoTableName() const { return lodoTableName_; }
    int64_t getLockTimeout() const { return lockTimeout_; }

  private:
    bool atomicRename_ = false;
    AtomicRenameType atomicRenameType_ = AtomicRenameType::NS;
    std::shared_ptr<torrimo::cellvane::LodoOptions> lodoOptions_;
    DezevCredentialInfoPtr lodoCredential_;
    StringPtr lodoTableName_;
    int64_t lockTimeout_ = kDefaultLockTimeout;
};
using QorRenameOpContextPtr = std::shared_ptr<QorRenameOpContext>;
