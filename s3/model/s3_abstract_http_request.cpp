// URL, host, header and query building of S3AbstractHttpRequest; signing is in
// s3_request_signing.cpp.
#include "s3/model/s3_abstract_http_request.h"

#include <chrono>
#include <map>
#include <vector>

#include "common/error_msg.h"
#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "s3/aws_auth.h"
#include "s3/common/s3_utils.h"

namespace {

// This is the longest key or value, in bytes before encoding, that query_paras_to_str accepts.
constexpr int kQueryEncodeLimit = 1024;

// Parameters named here, compared exactly and case-sensitively, go into the first query part,
// which is the part version-2 signing receives. All other parameters go into the second part.
const char* const kSubResources[] = {"acl",
                                     "delete",
                                     "lifecycle",
                                     "location",
                                     "logging",
                                     "notification",
                                     "partNumber",
                                     "policy",
                                     "replication",
                                     "requestPayment",
                                     "response-cache-control",
                                     "response-content-disposition",
                                     "response-content-encoding",
                                     "response-content-language",
                                     "response-content-type",
                                     "response-expires",
                                     "torrent",
                                     "uploadId",
                                     "uploads",
                                     "versionId",
                                     "versioning",
                                     "versions",
                                     "website"};

// The comma-separated servers of a path-style endpoint, without blanks; empty ones dropped.
StringPtrListPtr endpointEntries(const std::string& endpoint) {
    // Tracing " a:9000, ,b": pieces " a:9000", " " and "b" are trimmed of blanks and tabs, and the
    // blank one is dropped, giving ["a:9000", "b"]. An empty endpoint gives an empty list.
    auto entries = std::make_shared<StringPtrList>();
    size_t start = 0;
    // Using <= lets the last piece be read after the final comma. Once start passes the end, which
    // happens after a trailing comma or after npos was mapped to size, the loop stops.
    while (start <= endpoint.size()) {
        size_t comma = endpoint.find(',', start);
        if (comma == std::string::npos) comma = endpoint.size();
        const std::string piece = endpoint.substr(start, comma - start);
        const size_t b = piece.find_first_not_of(" \t");
        if (b != std::string::npos) {
            const size_t e = piece.find_last_not_of(" \t");
            entries->push_back(std::make_shared<std::string>(piece.substr(b, e - b + 1)));
        }
        start = comma + 1;
    }
    return entries;
}

}  // namespace

// Every string member starts as a non-null empty string, so internalPrepareRequest can dereference
// bucket_, object_, body_ and the keys without null checks. Authorization and User-Agent start in
// v4UnsignedHeaders_.
S3AbstractHttpRequest::S3AbstractHttpRequest()
    : v4UnsignedHeaders_{{"Authorization", true}, {"User-Agent", true}},
      rootUrl_(S("")),
      url_(S("")),
      body_(S("")),
      resource_(S("")),
      host_(S("")),
      location_(S("")),
      endpoint_(S("")),
      bucket_(S("")),
      object_(S("")),
      accessKeyId_(S("")),
      accessKeySecret_(S("")),
      securityToken_(S("")) {}

S3AbstractHttpRequest::~S3AbstractHttpRequest() {
    headers_.clear();
    queryParas_.clear();
    // The portal is not owned, so it is only dropped here, not released.
    portal_ = nullptr;
}

StringPtr S3AbstractHttpRequest::getHeader(const std::string& name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? nullptr : it->second;
}

StringPtr S3AbstractHttpRequest::getQueryPara(const std::string& name) const {
    auto it = queryParas_.find(name);
    return it == queryParas_.end() ? nullptr : it->second;
}

void S3AbstractHttpRequest::setBody(const char* data, size_t len) {
    // Appending needs a string to append to, so a body cleared to null by setBody(StringPtr) is
    // first restored to an empty one.
    if (!body_) body_ = S("");
    body_->append(data, len);
}

void S3AbstractHttpRequest::setEndpoint(const StringPtr& endpoint) {
    if (endpoint && !endpoint->empty()) {
        endpoint_ = endpoint;
    } else {
        // A null or empty endpoint falls back to the credential manager's default.
        endpoint_ = AWSAuth::getInstance()->S3Endpoint();
    }
}

void S3AbstractHttpRequest::setObject(const StringPtr& object) {
    // A null key is stored as the encoding of an empty key.
    object_ = S3Utils::urlEncodeKey(object ? object : S(""));
}

void S3AbstractHttpRequest::setAuth(const StringPtr& accessKeyId, const StringPtr& accessKeySecret,
                                    const StringPtr& securityToken, int authType) {
    // Null keys are stored as empty strings, so the token test in internalPrepareRequest can
    // dereference them.
    accessKeyId_ = accessKeyId ? accessKeyId : S("");
    accessKeySecret_ = accessKeySecret ? accessKeySecret : S("");
    securityToken_ = securityToken ? securityToken : S("");
    authType_ = authType;
}

bool S3AbstractHttpRequest::is_s3_sub_resources(const std::string& name) {
    for (const char* r : kSubResources) {
        if (name == r) return true;
    }
    return false;
}

bool S3AbstractHttpRequest::query_paras_to_str(const StringPtr& out, bool subResources,
                                               char first) {
    // Copying into std::map orders keys by bytes, so the same parameters always produce the same
    // query string regardless of hash-map order.
    std::map<std::string, StringPtr> ordered(queryParas_.begin(), queryParas_.end());
    // Each input byte can become three characters (%XX), plus one for the terminator, so a value
    // at the limit fits in the buffer.
    std::vector<char> buf(3 * kQueryEncodeLimit + 1);
    bool firstKept = true;
    for (const auto& [key, value] : ordered) {
        if (is_s3_sub_resources(key) != subResources) continue;
        if (S3Utils::urlEncode(buf.data(), key.c_str(), kQueryEncodeLimit) != 0) {
            KLOG(WARNING) << "query params args too big, value: " << key;
            return false;
        }
        // With uploadId=7, partNumber=3 and prefix=a, the sub-resource pass with '?' gives
        // "?partNumber=3&uploadId=7", and the other pass with '&' gives "&prefix=a".
        out->push_back(firstKept ? first : '&');
        firstKept = false;
        out->append(buf.data());
        // A null or empty value writes only the key, as in "?location".
        if (value && !value->empty()) {
            if (S3Utils::urlEncode(buf.data(), value->c_str(), kQueryEncodeLimit) != 0) {
                KLOG(WARNING) << "query params args too big, value: " << *value;
                return false;
            }
            out->push_back('=');
            out->append(buf.data());
        }
    }
    return true;
}

void S3AbstractHttpRequest::internalPrepareRequest() {
    // The token header is added before the signing steps below, so they see it. An empty token
    // sends no header.
    if (!securityToken_->empty()) headers_[securityTokenHeader] = securityToken_;

    // The second part starts with '?' only when there are no sub-resource parameters. The two
    // parts are later concatenated directly into the URL.
    auto q1 = S("");
    auto q2 = S("");
    // A query cut short would ask the store for something else (a shorter prefix lists, and may
    // delete, more keys): such a request is refused instead.
    if (!query_paras_to_str(q1, true, '?') ||
        !query_paras_to_str(q2, false, q1->empty() ? '?' : '&')) {
        refuse(ErrorCode::kInvalidArguments, "S3 query parameter longer than 1024 characters");
        return;
    }
    const std::string scheme = httpsEnabled_ ? "https://" : "http://";
    if (secondLevelDomain_) {
        StringPtrListPtr entries = endpointEntries(*endpoint_);
        if (httpsEnabled_ && !entries->empty()) {
            // The root URL picks the channel and its scheme: an https request must never go out
            // over a plain channel.
            rootUrl_ = std::make_shared<std::string>(scheme + *StrUtil::joinStrings(*entries, ","));
        } else {
            // Without https, the root URL is the endpoint exactly as configured, blanks included.
            rootUrl_ = std::make_shared<std::string>(*endpoint_);
        }
        // With no usable entry, the host, URL and signature are left as they were, and no refusal
        // is set.
        if (entries->empty()) {
            KLOG(WARNING) << "Not invalid endpoint " << *endpoint_;
            return;
        }
        // The first entry as written, port included: what the store sees in Host must name the
        // server the request goes to.
        host_ = std::make_shared<std::string>(*entries->front());
        url_ = std::make_shared<std::string>(scheme + *entries->front() + "/" + *bucket_ + "/" +
                                             *object_ + *q1 + *q2);
    } else {
        host_ = std::make_shared<std::string>(*bucket_ + "." + *endpoint_);
        rootUrl_ = std::make_shared<std::string>(scheme + *host_);
        url_ = std::make_shared<std::string>(*rootUrl_ + "/" + *object_ + *q1 + *q2);
    }
    // Version 2 receives only the sub-resource query string. Any authType other than 0, 1 or 2
    // leaves the request without an Authorization header.
    if (authType_ == 0 || authType_ == 1) {
        setAuthorizeHeaderV2(q1);
    } else if (authType_ == 2) {
        StringPtr canonicalQuery = query_paras_to_str_v4();
        // An empty body uses the fixed empty-payload constant instead of hashing. Otherwise the
        // body string is hashed to hex.
        headers_[contentSha256Header] = body_->empty()
                                            ? std::make_shared<std::string>(emptyPayloadHash)
                                            : S3Utils::SHA256_HEX(body_, false);
        setAuthorizeHeaderV4(canonicalQuery);
    }
}

// A later refusal replaces an earlier one. internalPrepareRequest returns right after refusing, so
// nothing is built or signed.
void S3AbstractHttpRequest::refuse(int code, const std::string& message) {
    auto status = std::make_shared<S3Status>();
    status->code = code;
    status->message = std::make_shared<std::string>(message);
    refusal_ = std::move(status);
}

long S3AbstractHttpRequest::now() const {
    // A clock set through setClock replaces the system clock for the signing time.
    if (clock_) return clock_();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}
