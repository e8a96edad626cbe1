#pragma once

// S3AbstractHttpRequest: the base of every S3 request. It holds method, endpoint, bucket, object
// key (stored percent-encoded), region, addressing style, scheme, header and query maps, body and
// the keys of the attempt, and for every attempt builds the query string, root URL, host and URL
// and signs the request with signature version 2 or 4.
//
// Calling order: construct (operation class) -> setters -> the operation's prepareRequest ->
// per attempt setAuth and internalPrepareRequest (transport) -> send.
//
// A request that cannot be sent as asked (a query key or value, or a copy source, longer than
// the encoder takes) carries a refusal instead of being cut short: getRefusal() is then set, and
// the HTTP client and the transport report it without sending anything.
//
// One thread at a time; no locks. Setters keep the caller's shared string.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/string_ptr.h"
#include "s3/common/http_method.h"
#include "s3/model/s3_records.h"

namespace rpc {
class IOPortal;
}

class S3AbstractHttpRequest {
  public:
    using HeaderMap = std::unordered_map<std::string, StringPtr>;

    // Header names and fixed values the signing code and the operation classes use.
    const std::string contentMd5Header = "Content-MD5";
    const std::string contentTypeHeader = "Content-Type";
    const std::string contentLengthHeader = "Content-Length";
    const std::string dateHeader = "Date";
    const std::string amzDateHeader = "X-Amz-Date";
    const std::string authorizationHeader = "Authorization";
    const std::string securityTokenHeader = "X-Amz-Security-Token";
    const std::string contentSha256Header = "X-Amz-Content-Sha256";
    const std::string unsignedPayload = "UNSIGNED-PAYLOAD";
    const std::string emptyPayloadHash =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string serviceName = "s3";

    S3AbstractHttpRequest();
    ~S3AbstractHttpRequest();
    S3AbstractHttpRequest(const S3AbstractHttpRequest&) = delete;
    S3AbstractHttpRequest& operator=(const S3AbstractHttpRequest&) = delete;

    HeaderMap& getHeaders() { return headers_; }
    HeaderMap& getQueryParas() { return queryParas_; }
    void setHeader(const std::string& name, const StringPtr& value) { headers_[name] = value; }
    void setHeader(const StringPtr& name, const StringPtr& value) { headers_[*name] = value; }
    // Null when absent.
    StringPtr getHeader(const std::string& name) const;
    void setQueryParas(const std::string& name, const StringPtr& value) {
        queryParas_[name] = value;
    }
    void setQueryParas(const StringPtr& name, const StringPtr& value) {
        queryParas_[*name] = value;
    }
    StringPtr getQueryPara(const std::string& name) const;

    void setMethod(s3::HTTP_METHOD method) { method_ = method; }
    s3::HTTP_METHOD getMethod() const { return method_; }
    void setBody(const StringPtr& body) { body_ = body; }
    // Appends the bytes to the body string.
    void setBody(const char* data, size_t len);
    const StringPtr& getBody() const { return body_; }
    // A body held in a buffer chain; not owned.
    void setPortal(rpc::IOPortal* portal) { portal_ = portal; }
    rpc::IOPortal* getPortal() const { return portal_; }
    bool isPortalBody() const { return portal_ != nullptr; }
    // Bytes of object data the reply body carries: -1 (the default) for a reply that is parsed,
    // which the transport's maximum body size bounds; else the data's length (kWholeObject when
    // unknown), which the transport accepts even above that maximum.
    static constexpr int64_t kWholeObject = INT64_MAX;
    void setReplyDataBytes(int64_t n) { replyDataBytes_ = n; }
    int64_t getReplyDataBytes() const { return replyDataBytes_; }

    void setEnableHttps(bool enabled) { httpsEnabled_ = enabled; }
    bool enableHttps() const { return httpsEnabled_; }
    // true: path style (bucket in the path); false: virtual-host style.
    void setSecondLevelDomain(const bool& pathStyle) { secondLevelDomain_ = pathStyle; }
    bool getSecondLevelDomain() const { return secondLevelDomain_; }
    // An empty endpoint takes the credential manager's default endpoint.
    void setEndpoint(const StringPtr& endpoint);
    const StringPtr& getEndpoint() const { return endpoint_; }
    void setBucket(const StringPtr& bucket) { bucket_ = bucket; }
    const StringPtr& getBucket() const { return bucket_; }
    void setLocation(const StringPtr& location) { location_ = location; }
    const StringPtr& getLocation() const { return location_; }
    // Stores the key percent-encoded segment by segment ("/" kept, a space %20, "+" %2B).
    void setObject(const StringPtr& object);
    const StringPtr& getObject() const { return object_; }
    void setResource(const StringPtr& resource) { resource_ = resource; }
    const StringPtr& getResource() const { return resource_; }
    void setUrl(const StringPtr& url) { url_ = url; }
    const StringPtr& getUrl() const { return url_; }
    const StringPtr& getRootUrl() const { return rootUrl_; }
    const StringPtr& getHost() const { return host_; }

    // Keys and signature selector (0 and 1 version 2, 2 version 4, other values unsigned).
    void setAuth(const StringPtr& accessKeyId, const StringPtr& accessKeySecret,
                 const StringPtr& securityToken, int authType);
    int getAuthType() const { return authType_; }

    // Builds query strings, root URL, host and URL and signs, for one attempt.
    void internalPrepareRequest();

    // Appends the query string of the sub-resource parameters (subResources true) or of the
    // others, in byte order of their keys, the first preceded by `first`. False, with a warning,
    // when a key or value is longer than the encoder takes; what was appended so far stays.
    bool query_paras_to_str(const StringPtr& out, bool subResources, char first);
    static bool is_s3_sub_resources(const std::string& name);

    // Signature version 2.
    void setAuthorizeHeaderV2(const StringPtr& subResources);
    void getCanonicalHeaderV2(const StringPtr& out);
    // Signature version 4. query_paras_to_str_v4 gives an empty string (after a warning) when a
    // key or value is too long.
    StringPtr query_paras_to_str_v4();
    std::string getHashedPayloadV4();
    void getCanonicalHeaderV4(const StringPtr& out);
    void getSignedHeaderV4(const StringPtr& out);
    StringPtr getCanonicalRequestV4(const StringPtr& canonicalQuery, const std::string& payload);
    StringPtr getScopeV4(long t);
    StringPtr getCredentialV4(long t);
    StringPtr getStringToSignV4(long t, const StringPtr& canonicalRequest);
    StringPtr getSigningKeyV4(long t);
    StringPtr getSignatureV4(const StringPtr& signingKey, const StringPtr& stringToSign);
    void setAuthorizeHeaderV4(const StringPtr& canonicalQuery);

    // A refusal: the request is not sent and its response gets this code and message.
    void refuse(int code, const std::string& message);
    const std::shared_ptr<S3Status>& getRefusal() const { return refusal_; }

    // The clock of the signing time (seconds since the epoch); the system clock by default.
    void setClock(std::function<long()> clock) { clock_ = std::move(clock); }
    long now() const;

  protected:
    HeaderMap headers_;
    HeaderMap queryParas_;
    std::unordered_map<std::string, bool> v4UnsignedHeaders_;
    StringPtr rootUrl_;
    StringPtr url_;
    StringPtr body_;
    StringPtr resource_;
    StringPtr host_;
    StringPtr location_;
    s3::HTTP_METHOD method_ = S3_GET;
    rpc::IOPortal* portal_ = nullptr;
    int64_t replyDataBytes_ = -1;
    int authType_ = 0;
    StringPtr endpoint_;
    StringPtr bucket_;
    StringPtr object_;
    StringPtr accessKeyId_;
    StringPtr accessKeySecret_;
    StringPtr securityToken_;
    bool httpsEnabled_ = false;
    bool secondLevelDomain_ = false;

  private:
    std::shared_ptr<S3Status> refusal_;
    std::function<long()> clock_;
};
