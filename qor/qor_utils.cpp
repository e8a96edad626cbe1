/*
 * Implements the stateless helpers with OpenSSL for MD5 and HMAC-SHA1, cctz for parsing dates, and
 * hand-written codecs for percent-encoding and Base64. The raw-buffer codecs write into buffers
 * the caller sizes and report trouble through return codes. contentMd5, HMAC_SHA1 and
 * encodeCopySource treat a null input as empty. The only shared state is the UTC zone, built once.
 * The header readers take the map by reference because getHeaderStr rewrites quoted values in
 * place.
 */
#include "qor/qor_utils.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <cctz/time_zone.h>

#include <strings.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/kestrun_log_message.h"
#include "common/secret_mask.h"
#include "common/str_util.h"

using kestrun::protocol::type::StoragePolicy;

namespace {

// Upper-case digits, so '/' (0x2F) is written as "%2F".
const char kHex[] = "0123456789ABCDEF";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// These are the RFC 3986 unreserved characters; both urlEncode overloads escape every other byte,
// the space included.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Gives -1 for any non-hex character, including the terminating NUL, which urlDecode relies on
// when an escape is cut off.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inverse of kB64. '=' gives -1 like any other foreign character, so base64Decode tests for
// padding before calling this.
int b64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Built on first use; a function-local static is initialised only once, even when first calls run
// at the same time.
const cctz::time_zone& utcZone() {
    static const cctz::time_zone zone = cctz::utc_time_zone();
    return zone;
}

bool equalsText(const StringPtr& a, const StringPtr& b) { return a && *a == *b; }

}  // namespace

int QorUtils::urlEncode(char* out, const char* in, int bound) {
    char* o = out;
    int i = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
        // The count is checked before anything is written. With bound 3 and input "abcd", the
        // output is "abc" and the call returns -1, so the output stays within 3 * bound + 1 bytes.
        if (++i > bound) {
            *o = '\0';
            return -1;
        }
        if (isUnreserved(*p)) {
            *o++ = static_cast<char>(*p);
        } else if (*p == ' ') {
            *o++ = '%';
            *o++ = '2';
            *o++ = '0';
        } else {
            *o++ = '%';
            *o++ = kHex[*p >> 4];
            *o++ = kHex[*p & 0xF];
        }
    }
    *o = '\0';
    return 0;
}

StringPtr QorUtils::urlEncode(const StringPtr& in) {
    auto out = std::make_shared<std::string>();
    out->reserve(in->size() * 3);
    for (unsigned char c : *in) {
        if (isUnreserved(c)) {
            out->push_back(static_cast<char>(c));
        } else {
            out->push_back('%');
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

int QorUtils::urlDecode(const char* in, char* out) {
    if (!in) {
        *out = '\0';
        return 0;
    }
    char* o = out;
    for (const char* p = in; *p; ++p) {
        if (*p == '%') {
            const int hi = hexValue(p[1]);
            // p[2] is read only when p[1] is a hex digit. For a '%' at the end, p[1] is the NUL
            // and hi is -1, so nothing past the terminator is read.
            const int lo = hi < 0 ? -1 : hexValue(p[2]);
            if (hi < 0 || lo < 0) {
                *o = '\0';
                return -1;
            }
            *o++ = static_cast<char>(hi * 16 + lo);
            // Skips the two digits just used, so "%41+b" decodes to "A b".
            p += 2;
        } else if (*p == '+') {
            *o++ = ' ';
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return 0;
}

const char* QorUtils::httpMethodToString(HTTP_METHOD method) {
    switch (method) {
        case GET:
            return "GET";
        case HEAD:
            return "HEAD";
        case PUT:
            return "PUT";
        case POST:
            return "POST";
        case DELETE:
            return "DELETE";
    }
    return "UNKNOWN";
}

int QorUtils::base64Encode(const unsigned char* in, int n, char* out) {
    int o = 0;
    int i = 0;
    // Whole 3-byte groups come first; one or two leftover bytes are padded with '='. Example: for
    // "Ma" the loop is skipped (0 + 2 < 2 fails) and the two-byte branch gives "TWE=".
    for (; i + 2 < n; i += 3) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = kB64[(v >> 6) & 63];
        out[o++] = kB64[v & 63];
    }
    if (n - i == 1) {
        const uint32_t v = in[i] << 16;
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = kB64[(v >> 6) & 63];
        out[o++] = '=';
    }
    return o;
}

int QorUtils::base64Decode(unsigned char* out, const char* in, int n, int cap) {
    // With cap above zero the whole buffer is zeroed first, so the decoded bytes are always
    // followed by a NUL within cap.
    if (cap > 0) std::memset(out, 0, static_cast<size_t>(cap));
    auto fail = [&](int code) {
        out[0] = '\0';
        return code;
    };
    if (!in) return fail(-1);
    if (n <= 0) {
        out[0] = '\0';
        return 0;
    }
    // Input is read in groups of 4 characters, and fewer than 4 cannot hold a single byte.
    if (n < 4) return fail(-2);
    int k = 0;
    auto put = [&](unsigned char b) {
        // One byte of cap is kept for the trailing NUL: with cap 3 only two bytes fit, and a third
        // returns -3.
        if (cap != 0 && k + 1 >= cap) return false;
        out[k++] = b;
        return true;
    };
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const unsigned char* g = reinterpret_cast<const unsigned char*>(in + i);
        const int a = b64Value(g[0]);
        const int b = b64Value(g[1]);
        if (a < 0 || b < 0) return fail(-2);
        if (!put(static_cast<unsigned char>((a << 2) | (b >> 4)))) return fail(-3);
        // Padding ends decoding at once, even if more groups follow. Example "TWE=": 'T' (19) and
        // 'W' (22) give 77 ('M'), 'E' (4) gives 97 ('a'), and the '=' in fourth place returns 2.
        if (g[2] == '=') {
            out[k] = '\0';
            return k;
        }
        const int c = b64Value(g[2]);
        if (c < 0) return fail(-2);
        if (!put(static_cast<unsigned char>(((b & 15) << 4) | (c >> 2)))) return fail(-3);
        if (g[3] == '=') {
            out[k] = '\0';
            return k;
        }
        const int d = b64Value(g[3]);
        if (d < 0) return fail(-2);
        if (!put(static_cast<unsigned char>(((c & 3) << 6) | d))) return fail(-3);
    }
    // A length that is not a multiple of 4, such as 6 characters without padding, leaves a tail
    // and counts as malformed.
    if (i != n) return fail(-2);
    out[k] = '\0';
    return k;
}

std::string QorUtils::base64(const std::string& bytes) {
    // The buffer is sized for the encoder's maximum, then shrunk to what was written; for 2 input
    // bytes both sizes are 4.
    std::string out(static_cast<size_t>(base64EncodeMaxLength(static_cast<int>(bytes.size()))),
                    '\0');
    out.resize(
        static_cast<size_t>(base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         static_cast<int>(bytes.size()), out.data())));
    return out;
}

StringPtr QorUtils::md5(const unsigned char* data, size_t len) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A failed digest leaves n at 0, so the result is an empty string rather than stray bytes.
    if (EVP_Digest(data, len, digest, &n, EVP_md5(), nullptr) != 1) n = 0;
    return std::make_shared<std::string>(reinterpret_cast<char*>(digest), n);
}

StringPtr QorUtils::contentMd5(const StringPtr& body) {
    const std::string empty;
    const std::string& b = body ? *body : empty;
    auto digest = md5(reinterpret_cast<const unsigned char*>(b.data()), b.size());
    return std::make_shared<std::string>(base64(*digest));
}

StringPtr QorUtils::HMAC_SHA1(const StringPtr& data, const StringPtr& key) {
    const std::string empty;
    const std::string& d = data ? *data : empty;
    const std::string& k = key ? *key : empty;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // HMAC returns null on failure, which gives the empty result. Otherwise the raw 20-byte SHA-1
    // digest is Base64 encoded.
    if (!HMAC(EVP_sha1(), k.data(), static_cast<int>(k.size()),
              reinterpret_cast<const unsigned char*>(d.data()), d.size(), digest, &n)) {
        return std::make_shared<std::string>();
    }
    return std::make_shared<std::string>(base64(std::string(reinterpret_cast<char*>(digest), n)));
}

StringPtr QorUtils::gmtStrTime(int64_t unixSeconds) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    // The day and month names come from fixed tables rather than the locale. Example: 0 gives
    // "Thu, 01 Jan 1970 00:00:00 GMT".
    std::snprintf(buf, sizeof(buf), "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return std::make_shared<std::string>(buf);
}

StringPtr QorUtils::getGmtStrTime() {
    return gmtStrTime(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
}

int64_t QorUtils::convertGMTtoTimeStamp(const std::string& text, const std::string& format) {
    std::string t = text;
    std::string f = format;
    // For the header format, a leading weekday and its comma are cut off and the cctz form of the
    // format is used. A text with no comma is parsed whole with the cctz form. A comma in first or
    // last place keeps both the original text and the original format.
    if (format == qor::QOR_HEAD_MTIME_FORMAT) {
        const size_t comma = text.find(',');
        if (comma == std::string::npos) {
            f = qor::QOR_CCTZ_HEAD_MTIME_FORMAT;
        } else if (comma != 0 && comma + 1 != text.size()) {
            t = text.substr(comma + 1);
            f = qor::QOR_CCTZ_HEAD_MTIME_FORMAT;
        }
    }
    std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds> tp;
    if (!cctz::parse(f, t, utcZone(), &tp)) {
        KLOG(WARNING) << "Failed to parse time " << text << " format " << format;
        // A parse failure and the epoch itself both give 0.
        return 0;
    }
    return tp.time_since_epoch().count();
}

int QorUtils::getStorageClass(const StringPtr& name) {
    // Codes: STORAGE_CLASS_STANDARD 0, STORAGE_CLASS_IA 1, STORAGE_CLASS_ARCHIVE 2,
    // STORAGE_CLASS_COLD_ARCHIVE 3. Any other name reads as 0.
    if (equalsText(name, qor::STORAGE_CLASS_ARCHIVE)) return 2;
    if (equalsText(name, qor::STORAGE_CLASS_IA)) return 1;
    if (equalsText(name, qor::STORAGE_CLASS_STANDARD)) return 0;
    if (equalsText(name, qor::STORAGE_CLASS_COLD_ARCHIVE)) return 3;
    return 0;
}

StoragePolicy QorUtils::getStoragePolicy(const StringPtr& name) {
    if (equalsText(name, qor::STORAGE_CLASS_ARCHIVE)) return StoragePolicy::AR;
    if (equalsText(name, qor::STORAGE_CLASS_IA)) return StoragePolicy::IA;
    if (equalsText(name, qor::STORAGE_CLASS_STANDARD)) return StoragePolicy::WARM;
    if (equalsText(name, qor::STORAGE_CLASS_COLD_ARCHIVE)) return StoragePolicy::COLD_ARCHIVE;
    // An unrecognised name maps to HOT, not WARM. fromStoragePolicy turns both HOT and WARM back
    // into STORAGE_CLASS_STANDARD.
    return StoragePolicy::HOT;
}

StringPtr QorUtils::fromStoragePolicy(StoragePolicy policy) {
    switch (policy) {
        case StoragePolicy::AR:
            return qor::STORAGE_CLASS_ARCHIVE;
        case StoragePolicy::IA:
            return qor::STORAGE_CLASS_IA;
        case StoragePolicy::COLD_ARCHIVE:
            return qor::STORAGE_CLASS_COLD_ARCHIVE;
        default:
            return qor::STORAGE_CLASS_STANDARD;
    }
}

// Only 1 and 2 pass through; 0, 3 or -1 all become 0.
int QorUtils::getRestoreStatus(int value) { return value == 1 || value == 2 ? value : 0; }

StringPtr QorUtils::getHeaderStr(QorHeaderMap& headers, const std::string& name,
                                 const StringPtr& def) {
    auto it = headers.find(name);
    if (it == headers.end() || !it->second) return def;
    StringPtr& v = it->second;
    // When the value starts with a quote and is longer than two characters, its first and last
    // characters are dropped and the result is stored back. So "\"abc\"" reads as abc now and on
    // every later read, while "\"\"" is kept as it is.
    if (v->size() > 2 && (*v)[0] == '"') *v = v->substr(1, v->size() - 2);
    return v;
}

int64_t QorUtils::getHeaderInt64(QorHeaderMap& headers, const std::string& name) {
    auto it = headers.find(name);
    if (it == headers.end()) return 0;
    int64_t value = 0;
    // A header that is present but null or non-numeric is logged and read as 0, the same as an
    // absent one.
    if (!StrUtil::stoll(it->second, value)) {
        KLOG(ERROR) << "parse header value failed " << (it->second ? *it->second : "<null>");
        return 0;
    }
    return value;
}

bool QorUtils::getHeaderBool(QorHeaderMap& headers, const std::string& name) {
    auto it = headers.find(name);
    // A case-sensitive substring test: "true" counts, "True" does not.
    return it != headers.end() && it->second && it->second->find("true") != std::string::npos;
}

int64_t QorUtils::getHeaderTimeStamp(QorHeaderMap& headers, const std::string& name) {
    auto it = headers.find(name);
    if (it == headers.end() || !it->second) return 0;
    // The parser gives seconds, which are multiplied by 1000; an unparsable date still gives 0.
    return convertGMTtoTimeStamp(*it->second, qor::QOR_HEAD_MTIME_FORMAT) * 1000;
}

StringPtr QorUtils::encodeCopySource(const StringPtr& sourceKey) {
    const std::string& key = sourceKey ? *sourceKey : *StrUtil::EMPTY;
    std::vector<char> buf(key.size() * 3 + 1);
    // The bound equals the key length, so the encoder never stops early and 3 * size + 1 bytes
    // always suffice. A null key gives an empty result.
    urlEncode(buf.data(), key.c_str(), static_cast<int>(key.size()));
    return std::make_shared<std::string>(buf.data());
}

bool QorUtils::isSecretHeaderName(const std::string& name) {
    // Only the Authorization name is compared without regard to case here; every other name is
    // left to isSecretKeyName.
    return strcasecmp(name.c_str(), "Authorization") == 0 || isSecretKeyName(name);
}
