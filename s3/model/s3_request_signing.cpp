// Signature versions 2 ("AWS" + HMAC-SHA1) and 4 ("AWS4-HMAC-SHA256") of S3AbstractHttpRequest.
#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "common/kestrun_log_message.h"
#include "s3/common/s3_utils.h"
#include "s3/model/s3_abstract_http_request.h"

namespace {

// Each character is lower-cased as an unsigned char, because std::tolower on a negative char is
// undefined.
std::string lower(const std::string& s) {
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only spaces, tabs, CR and LF are stripped, and only at the two ends; an all-blank string becomes
// empty. For example, "  a b \n" becomes "a b".
void trimInPlace(std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        s.clear();
        return;
    }
    const size_t e = s.find_last_not_of(" \t\r\n");
    s = s.substr(b, e - b + 1);
}

// This is the limit passed to urlEncode for each query key and value; a nonzero return is treated
// as too big.
constexpr int kV4QueryEncodeLimit = 1024;

}  // namespace

// --- Signature version 2 ---

void S3AbstractHttpRequest::getCanonicalHeaderV2(const StringPtr& out) {
    // std::map orders the x-amz- headers by lower-cased name. Names that differ only in case
    // collapse into one entry, and whichever is iterated later wins.
    std::map<std::string, StringPtr> amz;
    for (const auto& [name, value] : headers_) {
        std::string l = lower(name);
        // rfind at position 0 tests only the prefix.
        if (l.rfind("x-amz-", 0) == 0) amz[l] = value;
    }
    for (const auto& [name, value] : amz) {
        // A null value is signed as an empty value.
        out->append(name).append(":").append(value ? *value : "").append("\n");
    }
}

void S3AbstractHttpRequest::setAuthorizeHeaderV2(const StringPtr& subResources) {
    StringPtr date = getHeader(dateHeader);
    // A missing or empty Date header is filled with the current GMT time and stored, so the header
    // that is sent is the one that was signed.
    if (!date || date->empty()) {
        date = S3Utils::getGmtStrTime(now());
        headers_[dateHeader] = date;
    }
    auto toSign = std::make_shared<std::string>();
    toSign->append(S3Utils::httpMethodToString(method_)).append("\n");
    // When the MD5 or type header is absent, its line is still added, empty, which keeps the fixed
    // line layout.
    if (StringPtr md5 = getHeader(contentMd5Header)) toSign->append(*md5);
    toSign->append("\n");
    if (StringPtr type = getHeader(contentTypeHeader)) toSign->append(*type);
    toSign->append("\n");
    toSign->append(*date).append("\n");
    getCanonicalHeaderV2(toSign);
    // An empty resource is built as /bucket/object and kept in the member, so later signings reuse
    // it.
    if (resource_->empty()) {
        resource_ = S("/" + *bucket_ + "/" + *object_);
    }
    toSign->append(*resource_);
    if (subResources && !subResources->empty()) toSign->append(*subResources);

    if (FLAGS_v > 2) {
        // The security token is a secret: its line never reaches the log.
        std::string shown;
        size_t pos = 0;
        // The loop walks the string line by line. The <= also takes in a final line without a
        // newline: "a\nb" gives the lines "a" and "b".
        while (pos <= toSign->size()) {
            size_t nl = toSign->find('\n', pos);
            if (nl == std::string::npos) nl = toSign->size();
            std::string line = toSign->substr(pos, nl - pos);
            if (line.rfind("x-amz-security-token:", 0) != 0) {
                shown.append(line);
                // A newline is added back only where one followed in the original string.
                if (nl < toSign->size()) shown.push_back('\n');
            }
            pos = nl + 1;
        }
        KLOG(INFO) << "Signed Str " << shown;
    }
    // The signature is an HMAC-SHA1 over the string to sign, keyed by the secret.
    StringPtr signature = S3Utils::HMAC_SHA1(toSign, accessKeySecret_);
    headers_[authorizationHeader] = S("AWS " + *accessKeyId_ + ":" + *signature);
}

// --- Signature version 4 ---

StringPtr S3AbstractHttpRequest::query_paras_to_str_v4() {
    // Query parameters are signed in key order, and copying them into a std::map provides that
    // order.
    std::map<std::string, StringPtr> ordered(queryParas_.begin(), queryParas_.end());
    std::vector<char> buf(3 * kV4QueryEncodeLimit + 1);
    auto out = std::make_shared<std::string>();
    bool first = true;
    for (const auto& [key, value] : ordered) {
        // If any key or value fails to encode, the whole canonical query becomes empty, with a
        // warning, rather than partial.
        if (S3Utils::urlEncode(buf.data(), key.c_str(), kV4QueryEncodeLimit) != 0) {
            KLOG(WARNING) << "query params args too big, value: " << key;
            return std::make_shared<std::string>();
        }
        if (!first) out->push_back('&');
        first = false;
        out->append(buf.data()).append("=");
        // A null or empty value gives "key=" with nothing after it.
        if (value && !value->empty()) {
            if (S3Utils::urlEncode(buf.data(), value->c_str(), kV4QueryEncodeLimit) != 0) {
                KLOG(WARNING) << "query params args too big, value: " << *value;
                return std::make_shared<std::string>();
            }
            out->append(buf.data());
        }
    }
    return out;
}

std::string S3AbstractHttpRequest::getHashedPayloadV4() {
    StringPtr hash = getHeader(contentSha256Header);
    // Without a content hash header, the unsignedPayload marker is used as the payload hash.
    return hash && !hash->empty() ? *hash : unsignedPayload;
}

namespace {

// The headers that signature version 4 covers, by lower-cased name, "host" included; their
// values are trimmed in the request too, so that what is sent is what was signed.
std::map<std::string, StringPtr> signedHeaders(S3AbstractHttpRequest::HeaderMap& headers,
                                               const std::unordered_map<std::string, bool>& skip,
                                               const StringPtr& host) {
    std::map<std::string, StringPtr> out;
    for (auto& [name, value] : headers) {
        // skip is matched against the name exactly as stored, before lower-casing.
        if (skip.count(name) != 0) continue;
        // A null value is replaced in the request's own map, so the header that is sent exists
        // with an empty value.
        if (!value) value = std::make_shared<std::string>();
        std::string trimmed = *value;
        trimInPlace(trimmed);
        // A new string is stored only when trimming changed something; the old string itself is
        // never modified.
        if (trimmed != *value) value = std::make_shared<std::string>(trimmed);
        out[lower(name)] = value;
    }
    // host is set last, so it replaces any stored header whose name lowers to "host".
    out["host"] = host;
    return out;
}

}  // namespace

void S3AbstractHttpRequest::getCanonicalHeaderV4(const StringPtr& out) {
    // signedHeaders runs here and again in getSignedHeaderV4 over the same headers. Both calls
    // therefore list the same names in the same sorted order.
    for (const auto& [name, value] : signedHeaders(headers_, v4UnsignedHeaders_, host_)) {
        out->append(name).append(":").append(*value).append("\n");
    }
}

void S3AbstractHttpRequest::getSignedHeaderV4(const StringPtr& out) {
    bool first = true;
    for (const auto& entry : signedHeaders(headers_, v4UnsignedHeaders_, host_)) {
        if (!first) out->push_back(';');
        first = false;
        out->append(entry.first);
    }
}

StringPtr S3AbstractHttpRequest::getCanonicalRequestV4(const StringPtr& canonicalQuery,
                                                       const std::string& payload) {
    auto out = std::make_shared<std::string>();
    out->append(S3Utils::httpMethodToString(method_)).append("\n");
    if (secondLevelDomain_) {
        // With secondLevelDomain_ set, the canonical path is /bucket/object; otherwise it is
        // /object.
        out->append("/").append(*bucket_).append("/").append(*object_);
    } else {
        out->append("/").append(*object_);
    }
    out->append("\n").append(*canonicalQuery).append("\n");
    getCanonicalHeaderV4(out);
    // The header block is followed by a blank line, then the signed-header list, then the payload
    // hash.
    out->append("\n");
    getSignedHeaderV4(out);
    out->append("\n").append(payload);
    return out;
}

StringPtr S3AbstractHttpRequest::getScopeV4(long t) {
    // The scope has the form yyyymmdd/location/service/aws4_request, built from the time t.
    return S(*S3Utils::getyyyymmddTime(t) + "/" + *location_ + "/" + serviceName + "/aws4_request");
}

StringPtr S3AbstractHttpRequest::getCredentialV4(long t) {
    return S(*accessKeyId_ + "/" + *getScopeV4(t));
}

StringPtr S3AbstractHttpRequest::getStringToSignV4(long t, const StringPtr& canonicalRequest) {
    return S("AWS4-HMAC-SHA256\n" + *S3Utils::getISO8601Time(t) + "\n" + *getScopeV4(t) + "\n" +
             *S3Utils::SHA256_HEX(canonicalRequest, false));
}

StringPtr S3AbstractHttpRequest::getSigningKeyV4(long t) {
    // This is the derivation chain: the date is keyed by "AWS4" plus the secret, and then the
    // location, the service name and "aws4_request" are each keyed by the previous result.
    StringPtr k = S3Utils::HMAC_SHA256(S3Utils::getyyyymmddTime(t), S("AWS4" + *accessKeySecret_));
    k = S3Utils::HMAC_SHA256(location_, k);
    k = S3Utils::HMAC_SHA256(S(serviceName), k);
    return S3Utils::HMAC_SHA256(S("aws4_request"), k);
}

StringPtr S3AbstractHttpRequest::getSignatureV4(const StringPtr& signingKey,
                                                const StringPtr& stringToSign) {
    return S3Utils::HMAC_SHA256_HEX(stringToSign, signingKey, false);
}

void S3AbstractHttpRequest::setAuthorizeHeaderV4(const StringPtr& canonicalQuery) {
    // One timestamp feeds the date header, the scope, the string to sign and the signing key, so
    // all four agree.
    const long t = now();
    // Any earlier Authorization header is dropped before signing, so the old signature does not
    // remain while the new one is built.
    headers_.erase(authorizationHeader);
    // The date header is set before the canonical request is built, so the signed headers include
    // it unless it is listed as unsigned.
    headers_[amzDateHeader] = S3Utils::getISO8601Time(t);
    const std::string payload = getHashedPayloadV4();
    StringPtr canonicalRequest = getCanonicalRequestV4(canonicalQuery, payload);
    StringPtr toSign = getStringToSignV4(t, canonicalRequest);
    StringPtr signature = getSignatureV4(getSigningKeyV4(t), toSign);
    auto signedList = std::make_shared<std::string>();
    // The signed-header list is rebuilt from the same headers, so it matches the list inside the
    // canonical request.
    getSignedHeaderV4(signedList);
    headers_[authorizationHeader] =
        S("AWS4-HMAC-SHA256 Credential=" + *getCredentialV4(t) + ", SignedHeaders=" + *signedList +
          ", Signature=" + *signature);
}
