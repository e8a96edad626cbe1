/*
 * Builds a signed HTTP request from the fields the setters leave in the base: headers, query
 * parameters, credentials, endpoint, bucket and key. internalPrepareRequest runs the whole path in
 * one order: it takes over any body error, adds the token and a default Content-Type, merges the
 * user headers, splits the query into signed sub-resources and the rest, signs, and only then
 * builds the host and URL. Failures do not throw; the first reason goes into prepareError_ and
 * later ones are dropped.
 */
#include "qor/qor_abstract_http_request.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/kestrun_log_message.h"
#include "common/str_util.h"
#include "qor/qor_utils.h"
#include "qor/torrimo_dezev_auth.h"

namespace {

// Query names that take part in the signature; any other parameter goes on the URL unsigned.
// Matching is exact and case-sensitive.
constexpr std::array<std::string_view, 36> kSubResources = {
    "acl",
    "location",
    "bucketInfo",
    "stat",
    "referer",
    "cors",
    "website",
    "restore",
    "logging",
    "symlink",
    "qos",
    "uploadId",
    "uploads",
    "partNumber",
    "response-content-type",
    "response-content-language",
    "response-expires",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "append",
    "position",
    "lifecycle",
    "delete",
    "copy",
    "live",
    "status",
    "comp",
    "vod",
    "startTime",
    "endTime",
    "x-qor-process",
    "security-token",
    "objectMeta",
    "versions",
    "versionId",
};

}  // namespace

// Header names are built once and serve as map keys below; each value field starts from empty(),
// so later code dereferences bucket_, object_ or resource_ without a null check.
QorAbstractHttpRequest::QorAbstractHttpRequest()
    : contentMd5Name_(S("Content-MD5")),
      contentTypeName_(S("Content-Type")),
      contentLengthName_(S("Content-Length")),
      dateName_(S("Date")),
      authorizationName_(S("Authorization")),
      securityTokenName_(S(qor::kSecurityTokenHeader)),
      rootUrl_(empty()),
      url_(empty()),
      body_(empty()),
      resource_(empty()),
      host_(empty()),
      endpoint_(empty()),
      bucket_(empty()),
      object_(empty()),
      accessKeyId_(empty()),
      accessKeySecret_(empty()),
      securityToken_(empty()) {}

void QorAbstractHttpRequest::setEndpoint(const StringPtr& endpoint) {
    // A null or empty endpoint falls back to the one held by the TorrimoDezevAuth singleton.
    if (endpoint && !endpoint->empty()) {
        endpoint_ = endpoint;
    } else {
        endpoint_ = TorrimoDezevAuth::getInstance()->QorEndpoint();
    }
}

bool QorAbstractHttpRequest::setBody(const char* data, uint64_t len) {
    // Each call clears the previous body error, so a good body set after an oversized one lets
    // preparation pass again.
    bodyError_.reset();
    if (!data) {
        body_ = empty();
        return true;
    }
    // The bound is inclusive: 2147483647 bytes are copied, while 2147483648 leave an empty body, a
    // recorded error and false; internalPrepareRequest takes that error over as prepareError_.
    if (len > static_cast<uint64_t>(INT32_MAX)) {
        body_ = empty();
        bodyError_ = std::make_shared<std::string>("request body of " + std::to_string(len) +
                                                   " bytes is larger than 2147483647 bytes");
        KLOG(WARNING) << *bodyError_;
        return false;
    }
    body_ = std::make_shared<std::string>(data, static_cast<size_t>(len));
    return true;
}

StringPtr QorAbstractHttpRequest::getHeader(const StringPtr& name) const {
    auto it = headers_.find(*name);
    return it == headers_.end() ? nullptr : it->second;
}

StringPtr QorAbstractHttpRequest::getQueryPara(const StringPtr& name) const {
    auto it = queryParas_.find(*name);
    return it == queryParas_.end() ? nullptr : it->second;
}

void QorAbstractHttpRequest::setUserRequestHeaders(const QorStringMapPtr& headers) {
    KVLOG(99) << "requestHeaders " << (userRequestHeaders_ ? 1 : 0);
    userRequestHeaders_ = headers;
}

void QorAbstractHttpRequest::setAuth(const StringPtr& id, const StringPtr& secret,
                                     const StringPtr& token) {
    accessKeyId_ = id ? id : empty();
    accessKeySecret_ = secret ? secret : empty();
    securityToken_ = token ? token : empty();
}

bool QorAbstractHttpRequest::is_qor_sub_resources(const std::string& name) {
    return std::find(kSubResources.begin(), kSubResources.end(), name) != kSubResources.end();
}

void QorAbstractHttpRequest::fail(const std::string& why) {
    // Keeps the first reason; a later failure in the same preparation does not replace it.
    if (!prepareError_) prepareError_ = std::make_shared<std::string>(why);
}

bool QorAbstractHttpRequest::query_paras_to_str(const StringPtr& out, bool subResourcesOnly,
                                                char firstSeparator) {
    // An append request with a position signs only that pair, with the position raw and unencoded,
    // and drops every other sub-resource: append, position=100 and acl give ?append&position=100.
    if (subResourcesOnly) {
        auto append = queryParas_.find("append");
        auto position = queryParas_.find("position");
        if (append != queryParas_.end() && position != queryParas_.end()) {
            out->push_back(firstSeparator);
            out->append("append&position=");
            if (position->second) out->append(*position->second);
            return true;
        }
    }
    std::vector<const QorStringMap::value_type*> taken;
    for (const auto& entry : queryParas_) {
        // Picks either the sub-resources or the other parameters, then sorts them by name so that
        // the signature and the URL list them in one fixed order.
        if (is_qor_sub_resources(entry.first) == subResourcesOnly) taken.push_back(&entry);
    }
    std::sort(taken.begin(), taken.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    // Percent-encoding turns one character into at most three, so this holds the longest allowed
    // name or value once encoded, with room for the terminator.
    std::vector<char> buf(3 * kMaxQueryChars + 16);
    bool first = true;
    for (const auto* entry : taken) {
        if (QorUtils::urlEncode(buf.data(), entry->first.c_str(), kMaxQueryChars) != 0) {
            KLOG(WARNING) << "query params args too big, value: " << entry->first;
            fail("query parameter name longer than 1024 characters");
            return false;
        }
        // Example: acl with no value and versionId=v1, with '?' as the first separator, give
        // ?acl&versionId=v1; an empty or null value leaves the bare name.
        out->push_back(first ? firstSeparator : '&');
        first = false;
        out->append(buf.data());
        const StringPtr& value = entry->second;
        if (value && !value->empty()) {
            if (QorUtils::urlEncode(buf.data(), value->c_str(), kMaxQueryChars) != 0) {
                // The value is not logged: it may carry a token.
                KLOG(WARNING) << "query params args too big, value of " << entry->first;
                fail("value of query parameter " + entry->first + " longer than 1024 characters");
                return false;
            }
            out->push_back('=');
            out->append(buf.data());
        }
    }
    return true;
}

void QorAbstractHttpRequest::getCanonicalHeaderStr(const StringPtr& out) const {
    std::vector<const QorStringMap::value_type*> taken;
    for (const auto& entry : headers_) {
        // Only names starting with the lower-case prefix x-qor- are canonical headers; a null
        // value gives a line with nothing after the colon.
        if (entry.first.rfind("x-qor-", 0) == 0) taken.push_back(&entry);
    }
    std::sort(taken.begin(), taken.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : taken) {
        out->append(entry->first).append(":");
        if (entry->second) out->append(*entry->second);
        out->append("\n");
    }
}

std::string QorAbstractHttpRequest::stringToSign(const StringPtr& subResources) {
    // Date is restamped on every call, from the injected clock_ when one is set, so the signed
    // date and the sent header agree.
    headers_[*dateName_] = clock_ ? QorUtils::gmtStrTime(clock_()) : QorUtils::getGmtStrTime();
    std::string s = QorUtils::httpMethodToString(method_);
    s += "\n";
    for (const StringPtr* name : {&contentMd5Name_, &contentTypeName_, &dateName_}) {
        auto it = headers_.find(**name);
        if (it != headers_.end() && it->second) s += *it->second;
        s += "\n";
    }
    auto canonical = std::make_shared<std::string>();
    getCanonicalHeaderStr(canonical);
    s += *canonical;
    // Defaults to /bucket/key with the key unencoded and is computed only once: a later change of
    // bucket or key does not reach a resource already set.
    if (resource_->empty()) {
        resource_ = std::make_shared<std::string>("/" + *bucket_ + "/" + *object_);
    }
    s += *resource_;
    // Example: PUT with no MD5, Content-Type text/plain, Date D, bucket b, key k and sub-resources
    // ?acl signs PUT, an empty line, text/plain, D, then /b/k?acl.
    if (subResources && !subResources->empty()) s += *subResources;
    return s;
}

void QorAbstractHttpRequest::setAuthorizeHeader(const StringPtr& subResources) {
    auto toSign = std::make_shared<std::string>(stringToSign(subResources));
    if (FLAGS_v >= 99) {
        // Canonical header lines of the token or of secret-named headers lose their values.
        std::string shown;
        size_t pos = 0;
        while (pos < toSign->size()) {
            const size_t end = toSign->find('\n', pos);
            const size_t stop = end == std::string::npos ? toSign->size() : end + 1;
            const std::string line = toSign->substr(pos, stop - pos);
            const size_t colon = line.find(':');
            if (line.rfind("x-qor-", 0) == 0 && colon != std::string::npos &&
                QorUtils::isSecretHeaderName(line.substr(0, colon))) {
                // A secret x-qor- header keeps its name and colon in the log line, and its value
                // is dropped.
                shown.append(line, 0, colon + 1).append("\n");
            } else {
                shown.append(line);
            }
            pos = stop;
        }
        KVLOG(99) << "Signed Str " << shown;
    }
    // The signature is the HMAC-SHA1 of the string to sign, keyed with the secret; the header
    // holds QOR, the key id, a colon and that signature.
    auto signature = QorUtils::HMAC_SHA1(toSign, accessKeySecret_);
    headers_[*authorizationName_] =
        std::make_shared<std::string>("QOR " + *accessKeyId_ + ":" + *signature);
}

void QorAbstractHttpRequest::internalPrepareRequest() {
    // Starts from the body error alone, so a failure left by an earlier preparation of this
    // request does not survive.
    prepareError_ = bodyError_;
    if (!securityToken_->empty()) headers_[*securityTokenName_] = securityToken_;
    // The default goes in before the user headers, so a user Content-Type replaces it; a user
    // header of the same name also replaces the token header.
    if (headers_.find(*contentTypeName_) == headers_.end()) {
        headers_[*contentTypeName_] = S("text/plain");
    }
    if (userRequestHeaders_ && !userRequestHeaders_->empty()) {
        for (const auto& [name, value] : *userRequestHeaders_) {
            if (QorUtils::isSecretHeaderName(name)) {
                KVLOG(99) << "userRequestHeader " << name;
            } else {
                KVLOG(99) << "userRequestHeader " << name << " "
                          << (value ? value->c_str() : "<null>");
            }
            headers_[name] = value ? value : empty();
        }
    }
    auto sub = std::make_shared<std::string>();
    // Return values are ignored because a failure is already in prepareError_. The second string
    // starts with & when the first is non-empty: ?acl, then &max-keys=10.
    query_paras_to_str(sub, true, '?');
    auto other = std::make_shared<std::string>();
    query_paras_to_str(other, false, sub->empty() ? '?' : '&');
    // Signs only after every header is in place and with the sub-resources alone, so the other
    // parameters never enter the signature.
    setAuthorizeHeader(sub);

    // Keys of any length are encoded whole; a cut key would name another object.
    const std::string key = *QorUtils::urlEncode(object_);
    const char* scheme = httpsEnabled_ ? "https://" : "http://";
    // Path style: the URL goes to the first comma-separated piece of the endpoint, while rootUrl_
    // keeps the whole endpoint and host_ a fixed literal.
    if (secondLevelDomain_) {
        rootUrl_ = std::make_shared<std::string>(scheme + *endpoint_);
        auto pieces = StrUtil::splitString(*endpoint_, ",");
        if (pieces->empty()) {
            KLOG(WARNING) << "Not invalid endpoint " << *endpoint_;
            fail("no host in endpoint \"" + *endpoint_ + "\"");
            return;
        }
        host_ = S("127.0.0.2");
        url_ = std::make_shared<std::string>(scheme + *(*pieces)[0] + "/" + *bucket_ + "/" + key +
                                             *sub + *other);
    } else {
        host_ = std::make_shared<std::string>(*bucket_ + "." + *endpoint_);
        rootUrl_ = std::make_shared<std::string>(scheme + *host_);
        url_ = std::make_shared<std::string>(*rootUrl_ + "/" + key + *sub + *other);
    }
}
