#pragma once

// QorAbstractHttpRequest: the base of every object-store request. It holds what a request needs
// on the wire (method, endpoint, bucket, key, headers, query, body, keys) and, once per attempt,
// signs it (HMAC-SHA1 over the canonical string) and builds the root URL, host and URL in
// virtual-host or path style.
//
// Used by one thread at a time. Setters share the caller's strings. A request whose body or query
// cannot be carried whole is never sent cut: prepareError() then names the fault and the
// transports report it as a failure without sending.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/string_ptr.h"
#include "qor/qor_constants.h"

namespace rpc {
class IOBuf;
}

using QorStringMap = std::unordered_map<std::string, StringPtr>;
using QorStringMapPtr = std::shared_ptr<QorStringMap>;

class QorAbstractHttpRequest {
  public:
    // Longest query parameter name or value, and longest object key, in input characters.
    static constexpr int kMaxQueryChars = 1024;
    static constexpr int kMaxKeyChars = 2048;

    QorAbstractHttpRequest();

    void setMethod(HTTP_METHOD method) { method_ = method; }
    HTTP_METHOD getMethod() const { return method_; }

    // A null or empty endpoint takes the credential manager's default endpoint.
    void setEndpoint(const StringPtr& endpoint);
    const StringPtr& getEndpoint() const { return endpoint_; }
    void setBucket(const StringPtr& bucket) { bucket_ = bucket ? bucket : empty(); }
    const StringPtr& getBucket() const { return bucket_; }
    void setObject(const StringPtr& object) { object_ = object ? object : empty(); }
    const StringPtr& getObject() const { return object_; }
    void setEnableHttps(bool on) { httpsEnabled_ = on; }
    bool enableHttps() const { return httpsEnabled_; }
    void setSecondLevelDomain(const bool& on) { secondLevelDomain_ = on; }
    bool getSecondLevelDomain() const { return secondLevelDomain_; }

    void setBody(const StringPtr& body) { body_ = body ? body : empty(); }
    // Copies `len` bytes (null data: empty). A length above 2^31-1 is refused: false, the body
    // stays empty and the request fails instead of being sent.
    bool setBody(const char* data, uint64_t len);
    const StringPtr& getBody() const { return body_; }
    // A stream body, not owned; sent instead of the string body when set.
    void setPortal(rpc::IOBuf* portal) { portal_ = portal; }
    rpc::IOBuf* getPortal() const { return portal_; }
    bool isPortalBody() const { return portal_ != nullptr; }
    // Bytes of object data the reply body carries: -1 (the default) for a reply that is parsed,
    // which the transport's maximum body size bounds; else the data's length (kWholeObject when
    // unknown), which the transport accepts even above that maximum.
    static constexpr int64_t kWholeObject = INT64_MAX;
    void setReplyDataBytes(int64_t n) { replyDataBytes_ = n; }
    int64_t getReplyDataBytes() const { return replyDataBytes_; }

    void setHeader(const StringPtr& name, const StringPtr& value) { headers_[*name] = value; }
    StringPtr getHeader(const StringPtr& name) const;
    QorStringMap& getHeaders() { return headers_; }
    void setQueryParas(const StringPtr& name, const StringPtr& value) {
        queryParas_[*name] = value ? value : empty();
    }
    StringPtr getQueryPara(const StringPtr& name) const;
    QorStringMap& getQueryParas() { return queryParas_; }
    void setUserRequestHeaders(const QorStringMapPtr& headers);
    const QorStringMapPtr& getUserRequestHeader() const { return userRequestHeaders_; }

    void setAuth(const StringPtr& id, const StringPtr& secret, const StringPtr& token);
    void setResource(const StringPtr& resource) { resource_ = resource ? resource : empty(); }
    const StringPtr& getResource() const { return resource_; }
    void setUrl(const StringPtr& url) { url_ = url; }
    const StringPtr& getUrl() const { return url_; }
    const StringPtr& getRootUrl() const { return rootUrl_; }
    const StringPtr& getHost() const { return host_; }

    static bool is_qor_sub_resources(const std::string& name);
    // Appends the query string of the sub-resources (or of the other parameters). False when a
    // name or value exceeds the limit; prepareError() then says which.
    bool query_paras_to_str(const StringPtr& out, bool subResourcesOnly, char firstSeparator);
    void getCanonicalHeaderStr(const StringPtr& out) const;
    // The string to sign for the current headers and resource (sets Date first).
    std::string stringToSign(const StringPtr& subResources);
    void setAuthorizeHeader(const StringPtr& subResources);
    // Signs and addresses the request; run by the transports before every attempt.
    void internalPrepareRequest();

    // Null while the request can be sent; otherwise why it must not be.
    const StringPtr& prepareError() const { return prepareError_; }

    // The clock of the Date header, seconds since the epoch; tests may replace it.
    void setClockForTesting(int64_t (*clock)()) { clock_ = clock; }

  private:
    static StringPtr empty() { return std::make_shared<std::string>(); }
    void fail(const std::string& why);

    StringPtr contentMd5Name_;
    StringPtr contentTypeName_;
    StringPtr contentLengthName_;
    StringPtr dateName_;
    StringPtr authorizationName_;
    StringPtr securityTokenName_;
    QorStringMap headers_;
    QorStringMap queryParas_;
    StringPtr rootUrl_;
    StringPtr url_;
    StringPtr body_;
    StringPtr resource_;
    StringPtr host_;
    HTTP_METHOD method_ = GET;
    rpc::IOBuf* portal_ = nullptr;
    StringPtr endpoint_;
    StringPtr bucket_;
    StringPtr object_;
    StringPtr accessKeyId_;
    StringPtr accessKeySecret_;
    StringPtr securityToken_;
    QorStringMapPtr userRequestHeaders_;
    bool httpsEnabled_ = false;
    bool secondLevelDomain_ = false;
    int64_t replyDataBytes_ = -1;
    StringPtr bodyError_;
    StringPtr prepareError_;
    int64_t (*clock_)() = nullptr;
};
using QorAbstractHttpRequestPtr = std::shared_ptr<QorAbstractHttpRequest>;
