/*
 * Builds the signed HTTPS URL of a key-service request and masks secret values in URLs and error
 * texts. prepareRequest checks the endpoint and sets the fixed parameters, keys, security token
 * and UTC timestamp. It then signs the encoded parameter string with HMAC-SHA1 and rebuilds that
 * string with the signature added. The clock behind the timestamp is shared process-wide and can
 * be replaced by setClockForTest.
 */
#include "kms/kms_http_request.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/kestrun_log_message.h"
#include "kms/kms_utils2.h"

namespace {

std::mutex gClockMutex;
// Returns seconds; unset means the system time().
std::function<int64_t()> gClock;

int64_t now() {
    std::lock_guard<std::mutex> lock(gClockMutex);
    return gClock ? gClock() : static_cast<int64_t>(::time(nullptr));
}

}  // namespace

void KmsHttpRequest::setClockForTest(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(gClockMutex);
    gClock = std::move(clock);
}

void KmsHttpRequest::setQueryParas(const std::string& name, const std::string& value) {
    // emplace does not overwrite: a name already present keeps its first value.
    queryParas_.emplace(name, value);
}

std::string KmsHttpRequest::getQueryPara(const std::string& name) {
    auto it = queryParas_.find(name);
    return it == queryParas_.end() ? std::string() : it->second;
}

void KmsHttpRequest::setAuth(const std::string& accessKeyId, const std::string& accessKeySecret,
                             const std::string& securityToken) {
    accessKeyId_ = accessKeyId;
    accessKeySecret_ = accessKeySecret;
    securityToken_ = securityToken;
}

// Appends name or name=value pairs joined by "&", in the map's iteration order; an empty value
// gives the bare name, so {a:"1", b:""} yields "a=1&b".
bool KmsHttpRequest::query_paras_to_str(std::string& out) {
    // Room for every byte of a parameter of the maximum length to be percent-encoded as three
    // characters, plus the terminator.
    std::vector<char> buf(static_cast<size_t>(kMaxParameterLength) * 3 + 1);
    bool first = true;
    for (const auto& [name, value] : queryParas_) {
        if (KmsUtils2::url_encode(buf.data(), name.c_str(), kMaxParameterLength) != 0 ||
            name.size() != std::strlen(name.c_str())) {
            KLOG(WARNING) << "query params args too big, value: " << name;
            return false;
        }
        std::string encodedName(buf.data());
        std::string encodedValue;
        if (!value.empty()) {
            if (KmsUtils2::url_encode(buf.data(), value.c_str(), kMaxParameterLength) != 0 ||
                value.size() != std::strlen(value.c_str())) {
                // The value may be secret material: only its parameter's name is logged.
                KLOG(WARNING) << "query params args too big, value of: " << name;
                return false;
            }
            encodedValue = buf.data();
        }
        if (!first) {
            out += "&";
        }
        first = false;
        out += encodedName;
        if (!value.empty()) {
            out += "=";
            out += encodedValue;
        }
    }
    return true;
}

std::string KmsHttpRequest::getSignatureStr() {
    std::string toSign;
    if (method_ == KMS_HTTP_GET) {
        // The string to sign is method, encoded "/" and the encoded parameter string, joined by
        // "&"; the parameter string is thus encoded twice.
        toSign = "GET&%2F&";
    } else if (method_ == KMS_HTTP_POST) {
        toSign = "POST&%2F&";
    }
    std::string query;
    if (!query_paras_to_str(query)) {
        return std::string();
    }
    toSign += KmsUtils2::url_encode(query);
    // The HMAC key is the secret followed by "&"; the SHA-1 digest is 20 bytes, which base64 turns
    // into 28 characters.
    std::string key = accessKeySecret_ + "&";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), digest, &length);
    std::string out(static_cast<size_t>(KmsUtils2::base64_encode_max_length(length)), '\0');
    out.resize(static_cast<size_t>(
        KmsUtils2::base64_encode(digest, static_cast<int>(length), out.data())));
    return out;
}

bool KmsHttpRequest::isValidEndpoint(const std::string& endpoint) {
    if (endpoint.empty()) {
        return false;
    }
    std::string host = endpoint;
    std::string port;
    if (endpoint[0] == '[') {
        // A bracketed host must be non-empty and made only of hex digits, ':' and '.', optionally
        // followed by ":port"; "[::1]:8443" passes, "[]" fails.
        auto close = endpoint.find(']');
        if (close == std::string::npos || close == 1) return false;
        for (size_t i = 1; i < close; ++i) {
            char c = endpoint[i];
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
                return false;
            }
        }
        std::string rest = endpoint.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        auto colon = endpoint.find(':');
        if (colon != std::string::npos) {
            host = endpoint.substr(0, colon);
            port = endpoint.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        for (char c : host) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) {
                return false;
            }
        }
    }
    if (!port.empty()) {
        // Longer than five digits is refused before stoi, which keeps the conversion within int;
        // "0" and "70000" still fail the range check.
        if (port.size() > 5) return false;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        int p = std::stoi(port);
        if (p < 1 || p > 65535) return false;
    }
    return true;
}

bool KmsHttpRequest::prepareRequest() {
    // Cleared first, so a failed preparation leaves no URL from an earlier call.
    url_.clear();
    if (!isValidEndpoint(endpoint_)) {
        KLOG(WARNING) << "invalid kms endpoint \"" << endpoint_ << "\", expect host[:port]";
        return false;
    }
    // The old signature is removed so that a second preparation (each retry sends again) does not
    // sign the previous signature.
    queryParas_.erase(SIGNATURE);
    queryParas_[FORMAT] = "xml";
    queryParas_[VERSION] = "2016-01-20";
    queryParas_[ACCESS_KEY_ID] = accessKeyId_;
    queryParas_[SIGNATURE_METHOD] = "HMAC-SHA1";
    queryParas_[SIGNATURE_VERSION] = "1.0";
    if (!securityToken_.empty()) {
        queryParas_[SECURITY_TOKEN] = securityToken_;
    }
    // Formatted as UTC with a trailing 'Z'; the timestamp is signed together with the other
    // parameters.
    time_t t = static_cast<time_t>(now());
    struct tm tmUtc;
    gmtime_r(&t, &tmUtc);
    char buf[128];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tmUtc);
    queryParas_[TIMESTAMP] = buf;
    std::string signature = getSignatureStr();
    if (signature.empty()) {
        return false;
    }
    // Added only after signing, then the whole parameter string is encoded again for the URL.
    queryParas_[SIGNATURE] = signature;
    std::string query;
    if (!query_paras_to_str(query)) {
        return false;
    }
    url_ = "https://" + endpoint_ + "/?" + query;
    return true;
}

// Replaces each value after "SecretData=" or "SecurityToken=" with six asterisks, up to '&', '<',
// '"', a space, CR, LF or the end; "a=1&SecretData=xyz&b=2" becomes "a=1&SecretData=******&b=2".
std::string KmsHttpRequest::maskedUrl(const std::string& url) {
    // Also applied to error texts, which may quote the URL or a reply that echoes it.
    static const char* kMasked[] = {"SecretData=", "SecurityToken="};
    static const char kMask[] = "******";
    std::string out = url;
    for (const char* name : kMasked) {
        size_t from = 0;
        size_t len = std::strlen(name);
        while ((from = out.find(name, from)) != std::string::npos) {
            size_t valueStart = from + len;
            size_t valueEnd = out.find_first_of("&<\" \r\n", valueStart);
            if (valueEnd == std::string::npos) valueEnd = out.size();
            out.replace(valueStart, valueEnd - valueStart, kMask);
            // The search resumes after the inserted mask, so the mask itself is never scanned
            // again.
            from = valueStart + sizeof(kMask) - 1;
        }
    }
    return out;
}
