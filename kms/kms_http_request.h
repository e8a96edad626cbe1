#pragma once

// The base of every key-management request: the query parameters (ordered byte-wise by name),
// the method, the endpoint and the caller's credential. prepareRequest adds the common
// parameters and a fresh Timestamp, signs the parameter set (HMAC-SHA1 over
// "<METHOD>&%2F&" + encode(canonical query), keyed with the secret and "&") and builds the URL
// "https://<endpoint>/?<canonical query>". It refuses, before signing, an endpoint that is not a
// plain host[:port] and any parameter name or value over 1024 characters.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

enum KMS_HTTP_METHOD : int32_t {
    KMS_HTTP_GET = 0,
    KMS_HTTP_POST = 1,
};

class KmsHttpRequest {
  public:
    // Longest parameter name or value the canonical query takes.
    static constexpr int32_t kMaxParameterLength = 1024;

    KmsHttpRequest() = default;
    virtual ~KmsHttpRequest() = default;

    // Adds the parameter unless the name is present: the first value of a name is kept.
    virtual void setQueryParas(const std::string& name, const std::string& value);
    virtual std::string getQueryPara(const std::string& name);
    virtual std::map<std::string, std::string>& getQueryParas() { return queryParas_; }
    virtual void setUrl(const std::string& url) { url_ = url; }
    virtual std::string getUrl() { return url_; }
    virtual void setMethod(KMS_HTTP_METHOD method) { method_ = method; }
    virtual KMS_HTTP_METHOD getMethod() { return method_; }
    virtual void setBody(const std::string& body) { body_ = body; }
    virtual void setBody(const char* bytes, size_t length) { body_.append(bytes, length); }
    virtual std::string getBody() { return body_; }
    virtual void setEndpoint(const std::string& endpoint) { endpoint_ = endpoint; }
    virtual std::string getEndpoint() { return endpoint_; }
    virtual void setAuth(const std::string& accessKeyId, const std::string& accessKeySecret,
                         const std::string& securityToken);
    // The Base64 HMAC-SHA1 signature of the current parameters; empty when the canonical query
    // cannot be built.
    virtual std::string getSignatureStr();
    // False, with a warning and no URL, when the endpoint or a parameter is refused.
    virtual bool prepareRequest();

    // Appends the canonical query to out; false (with a warning) when a name or a value is over
    // 1024 characters, out then ending before that parameter.
    bool query_paras_to_str(std::string& out);

    // The URL with the values of SecretData and SecurityToken masked, for log lines.
    static std::string maskedUrl(const std::string& url);
    // True for "host" or "host:port" with a port of 1..65535 and a host of letters, digits, '-',
    // '.' (or a bracketed IPv6 address).
    static bool isValidEndpoint(const std::string& endpoint);

    // The clock of the Timestamp parameter (seconds since the epoch); tests set it.
    static void setClockForTest(std::function<int64_t()> clock);

  protected:
    const std::string FORMAT = "Format";
    const std::string VERSION = "Version";
    const std::string ACCESS_KEY_ID = "AccessKeyId";
    const std::string SECURITY_TOKEN = "SecurityToken";
    const std::string SIGNATURE = "Signature";
    const std::string SIGNATURE_METHOD = "SignatureMethod";
    const std::string TIMESTAMP = "Timestamp";
    const std::string SIGNATURE_VERSION = "SignatureVersion";
    const std::string ACTION = "Action";

  private:
    std::map<std::string, std::string> queryParas_;
    std::string url_;
    KMS_HTTP_METHOD method_ = KMS_HTTP_GET;
    std::string body_;
    std::string endpoint_;
    std::string accessKeyId_;
    std::string accessKeySecret_;
    std::string securityToken_;
};
