// Text codecs, digests and time texts of S3Utils.
#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/kestrun_log_message.h"
#include "s3/common/s3_constants.h"
#include "s3/common/s3_utils.h"

namespace {

// Hex digits indexed by a 4-bit value. hexOf picks one table by case, and encodeByte always uses
// the upper-case one.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
// A character's position in this alphabet is its 6-bit value; base64Value finds that position with
// strchr.
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Indexed by tm_wday (0 is Sunday) and by tm_mon (0 is January) when getGmtStrTime builds an HTTP
// date.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes an unsigned char, so every byte of 0x80 or above falls outside the set and is escaped.
bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Appends the encoding of one byte; returns the new write position.
char* encodeByte(char* out, unsigned char c) {
    // A byte takes one or three output characters, so callers size their buffers at three bytes
    // per input byte. For example, "/" (0x2F) becomes "%2F" and the byte 0xE9 becomes "%E9".
    if (isUnreserved(c)) {
        *out++ = static_cast<char>(c);
    } else if (c == ' ') {
        *out++ = '%';
        *out++ = '2';
        *out++ = '0';
    } else {
        *out++ = '%';
        *out++ = kHexUpper[c >> 4];
        *out++ = kHexUpper[c & 0x0F];
    }
    return out;
}

// A non-hex character gives -1, and so does the NUL terminator. urlDecode relies on this: a "%" at
// the end of a string is caught before anything past the NUL is read.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// strchr would find the alphabet's own terminator for c == 0 and give 64, so NUL is rejected
// explicitly. The padding "=" is not in the alphabet, so it also gives -1.
int base64Value(unsigned char c) {
    if (c >= 128) return -1;
    const char* p = std::strchr(kBase64Chars, c);
    return (p == nullptr || c == 0) ? -1 : static_cast<int>(p - kBase64Chars);
}

// Two digits per byte, high nibble first. For example, the byte 0xAB gives "ab", or "AB" when
// upper is set.
StringPtr hexOf(const std::string& bytes, bool upper) {
    const char* digits = upper ? kHexUpper : kHexLower;
    auto out = std::make_shared<std::string>();
    out->reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out->push_back(digits[c >> 4]);
        out->push_back(digits[c & 0x0F]);
    }
    return out;
}

// A one-shot digest. A failed digest gives an empty string rather than null, so callers can always
// dereference the result.
StringPtr digest(const EVP_MD* md, const void* data, size_t len) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data, len, buf, &n, md, nullptr) != 1) return std::make_shared<std::string>();
    return std::make_shared<std::string>(reinterpret_cast<char*>(buf), n);
}

// HMAC takes the key length as an int, hence the cast. On failure the result is an empty string,
// which HMAC_SHA1 passes on unchanged.
StringPtr hmac(const EVP_MD* md, const StringPtr& data, const StringPtr& key) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (HMAC(md, key->data(), static_cast<int>(key->size()),
             reinterpret_cast<const unsigned char*>(data->data()), data->size(), buf,
             &n) == nullptr) {
        return std::make_shared<std::string>();
    }
    return std::make_shared<std::string>(reinterpret_cast<char*>(buf), n);
}

// gmtime_r fills a local struct tm, so concurrent callers do not share gmtime's static buffer. For
// example, t = 0 with "%Y%m%d" gives "19700101".
StringPtr formatUtc(long t, const char* pattern) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char buf[64];
    const size_t n = strftime(buf, sizeof(buf), pattern, &tm);
    return std::make_shared<std::string>(buf, n);
}

}  // namespace

// The limit is checked before each character is encoded. Trace with limit 3 and input "abcd":
// "abc" is written, then at i = 3 the test 4 > 3 terminates the output and returns -1. An empty
// input returns 0 with an empty output, whatever the limit.
int S3Utils::urlEncode(char* out, const char* in, int limit) {
    int i = 0;
    for (; in[i] != '\0'; ++i) {
        if (i + 1 > limit) {
            *out = '\0';
            return -1;
        }
        out = encodeByte(out, static_cast<unsigned char>(in[i]));
    }
    *out = '\0';
    return 0;
}

// The string is first sized for the worst case of three bytes per input byte, encoded in place,
// then trimmed to what was written. Because it walks the std::string rather than a C string,
// embedded NULs are encoded too. For example, "a b/" becomes "a%20b%2F".
StringPtr S3Utils::urlEncode(const StringPtr& in) {
    auto out = std::make_shared<std::string>();
    out->resize(in->size() * 3);
    char* end = out->data();
    for (unsigned char c : *in) end = encodeByte(end, c);
    out->resize(static_cast<size_t>(end - out->data()));
    return out;
}

// The same in-place scheme, but "/" is copied through unescaped. For example, "dir/a b" becomes
// "dir/a%20b", and "a//b" or "/x" keep their slashes as they are.
StringPtr S3Utils::urlEncodeKey(const StringPtr& in) {
    auto out = std::make_shared<std::string>();
    out->resize(in->size() * 3);
    char* end = out->data();
    for (unsigned char c : *in) {
        if (c == '/') {
            *end++ = '/';
        } else {
            end = encodeByte(end, c);
        }
    }
    out->resize(static_cast<size_t>(end - out->data()));
    return out;
}

// Decoding never lengthens the text, so `out` needs at most strlen(in) + 1 bytes. Unlike the
// encoder, "+" is read as a space. For example, "a%2Fb+c" decodes to "a/b c".
int S3Utils::urlDecode(const char* in, char* out) {
    if (in == nullptr) {
        *out = '\0';
        return 0;
    }
    while (*in != '\0') {
        const unsigned char c = static_cast<unsigned char>(*in);
        if (c == '%') {
            const int hi = hexValue(static_cast<unsigned char>(in[1]));
            const int lo = hi < 0 ? -1 : hexValue(static_cast<unsigned char>(in[2]));
            // A bad escape such as "%G1" or a trailing "%4" terminates the output where it stands
            // and reports -1.
            if (hi < 0 || lo < 0) {
                *out = '\0';
                return -1;
            }
            *out++ = static_cast<char>(hi * 16 + lo);
            in += 3;
        } else {
            *out++ = c == '+' ? ' ' : static_cast<char>(c);
            ++in;
        }
    }
    *out = '\0';
    return 0;
}

// The stack buffer is exactly 3 * 1024 + 1 bytes, the most that urlEncode can write under this
// limit. For example, "bkt/a b" becomes "bkt%2Fa%20b".
StringPtr S3Utils::encodeCopySource(const StringPtr& source) {
    constexpr int kLimit = 1024;
    char buf[3 * kLimit + 1];
    if (urlEncode(buf, source->c_str(), kLimit) != 0) return nullptr;
    return std::make_shared<std::string>(buf);
}

// Any value outside the five cases gives "UNKNOWN" instead of a null pointer.
const char* S3Utils::httpMethodToString(s3::HTTP_METHOD method) {
    switch (method) {
        case S3_GET:
            return "GET";
        case S3_HEAD:
            return "HEAD";
        case S3_PUT:
            return "PUT";
        case S3_POST:
            return "POST";
        case S3_DELETE:
            return "DELETE";
    }
    return "UNKNOWN";
}

// Each full 3-byte group becomes 4 characters. A 1-byte tail becomes "XX==" and a 2-byte tail
// "XXX=", so the count returned always equals base64EncodeMaxLength(len). For example, "Ma" (0x4D
// 0x61) gives v = 0x4D6100, whose 6-bit groups 19, 22 and 4 give "TWE".
int S3Utils::base64Encode(const unsigned char* in, int len, char* out) {
    int o = 0;
    int i = 0;
    for (; i + 2 < len; i += 3) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out[o++] = kBase64Chars[(v >> 18) & 63];
        out[o++] = kBase64Chars[(v >> 12) & 63];
        out[o++] = kBase64Chars[(v >> 6) & 63];
        out[o++] = kBase64Chars[v & 63];
    }
    if (i < len) {
        const unsigned v = (in[i] << 16) | (i + 1 < len ? in[i + 1] << 8 : 0);
        out[o++] = kBase64Chars[(v >> 18) & 63];
        out[o++] = kBase64Chars[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kBase64Chars[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return o;
}

// Decodes group by group. Worked example: "TWE=" gives a = 19 and b = 22, so 19 << 2 | 22 >> 4 =
// 77 ("M"). Then c = 4, so (22 & 15) << 4 | 4 >> 2 = 97 ("a"). The "=" in the fourth place ends
// decoding with 2 bytes, which needs a capacity of at least 3.
int S3Utils::base64Decode(unsigned char* out, const char* in, int len, int capacity) {
    if (capacity > 0) std::memset(out, 0, static_cast<size_t>(capacity));
    if (in == nullptr) return -1;
    if (len <= 0) return 0;
    if (len < 4) return -2;
    // With a bounded buffer, a capacity of 1 cannot hold even one byte plus the NUL.
    if (capacity != 0 && capacity < 2) return -3;
    int n = 0;
    auto put = [&](unsigned char b) {
        // One byte is always kept free for the terminating NUL. With capacity 3, writes at n = 0
        // and 1 succeed and a third is refused with -3.
        if (capacity != 0 && n + 1 >= capacity) return false;
        out[n++] = b;
        return true;
    };
    auto fail = [&](int code) {
        out[0] = 0;
        return code;
    };
    const int groups = len / 4;
    for (int g = 0; g < groups; ++g) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(in) + g * 4;
        const int a = base64Value(p[0]);
        const int b = base64Value(p[1]);
        if (a < 0 || b < 0) return fail(-2);
        if (!put(static_cast<unsigned char>((a << 2) | (b >> 4)))) return fail(-3);
        // The first "=" ends decoding at once and returns what has been decoded so far; any groups
        // after it are not read.
        if (p[2] == '=') {
            out[n] = 0;
            return n;
        }
        const int c = base64Value(p[2]);
        if (c < 0) return fail(-2);
        if (!put(static_cast<unsigned char>(((b & 15) << 4) | (c >> 2)))) return fail(-3);
        if (p[3] == '=') {
            out[n] = 0;
            return n;
        }
        const int d = base64Value(p[3]);
        if (d < 0) return fail(-2);
        if (!put(static_cast<unsigned char>(((c & 3) << 6) | d))) return fail(-3);
    }
    // A ragged tail of 1 to 3 characters is noticed only after all full groups have been decoded.
    // The partial output is then cut back to an empty string.
    if (len % 4 != 0) return fail(-2);
    out[n] = 0;
    return n;
}

StringPtr S3Utils::md5(const void* data, unsigned long len) { return digest(EVP_md5(), data, len); }

// The 16-byte digest encodes to base64EncodeMaxLength(16) = 24 characters, which is the base64
// form the Content-MD5 header carries. If the digest fails, an empty string comes back.
StringPtr S3Utils::contentMd5(const StringPtr& body) {
    StringPtr raw = md5(body->data(), body->size());
    auto out = std::make_shared<std::string>(base64EncodeMaxLength(16), '\0');
    const int n = base64Encode(reinterpret_cast<const unsigned char*>(raw->data()),
                               static_cast<int>(raw->size()), out->data());
    out->resize(static_cast<size_t>(n));
    return out;
}

StringPtr S3Utils::SHA256(const StringPtr& data) {
    return digest(EVP_sha256(), data->data(), data->size());
}

// A 32-byte digest gives 64 hex digits.
StringPtr S3Utils::SHA256_HEX(const StringPtr& data, bool upper) {
    return hexOf(*SHA256(data), upper);
}

StringPtr S3Utils::toHEX(const StringPtr& data, bool upper) { return hexOf(*data, upper); }

StringPtr S3Utils::HMAC_SHA256(const StringPtr& data, const StringPtr& key) {
    return hmac(EVP_sha256(), data, key);
}

StringPtr S3Utils::HMAC_SHA256_HEX(const StringPtr& data, const StringPtr& key, bool upper) {
    return hexOf(*HMAC_SHA256(data, key), upper);
}

// The 20-byte MAC encodes to (20 + 2) / 3 * 4 = 28 characters. An empty raw MAC means HMAC failed,
// and it is returned as it is.
StringPtr S3Utils::HMAC_SHA1(const StringPtr& data, const StringPtr& key) {
    StringPtr raw = hmac(EVP_sha1(), data, key);
    if (raw->empty()) return raw;
    auto out =
        std::make_shared<std::string>(base64EncodeMaxLength(static_cast<int>(raw->size())), '\0');
    const int n = base64Encode(reinterpret_cast<const unsigned char*>(raw->data()),
                               static_cast<int>(raw->size()), out->data());
    out->resize(static_cast<size_t>(n));
    return out;
}

StringPtr S3Utils::getyyyymmddTime(long t) { return formatUtc(t, "%Y%m%d"); }

// For example, t = 0 gives "19700101T000000Z", the form used in request signing.
StringPtr S3Utils::getISO8601Time(long t) { return formatUtc(t, "%Y%m%dT%H%M%SZ"); }

StringPtr S3Utils::getGmtStrTime() {
    return getGmtStrTime(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()));
}

// The names come from the English tables rather than strftime's %a and %b, whose output depends on
// the locale. "%.2d" pads with zeros, so t = 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
StringPtr S3Utils::getGmtStrTime(long t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", kWeekdays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return std::make_shared<std::string>(buf);
}

// Only the head-time format is adjusted. Text without a comma is parsed whole with the cctz
// format. Text with a comma that is neither first nor last is parsed from just after the comma,
// dropping the weekday. A comma at position 0 or at the end leaves the text and format as given. A
// parse failure returns 0, which cannot be told apart from the epoch.
long S3Utils::convertGMTtoTimeStamp(const std::string& text, const std::string& format) {
    static const cctz::time_zone utc = cctz::utc_time_zone();
    std::string input = text;
    std::string fmt = format;
    if (format == S3_HEAD_MTIME_FORMAT) {
        const size_t comma = text.find(',');
        if (comma == std::string::npos) {
            fmt = S3_CCTZ_HEAD_MTIME_FORMAT;
        } else if (comma != 0 && comma + 1 < text.size()) {
            input = text.substr(comma + 1);
            fmt = S3_CCTZ_HEAD_MTIME_FORMAT;
        }
    }
    cctz::time_point<cctz::seconds> tp;
    if (!cctz::parse(fmt, input, utc, &tp)) {
        KLOG(WARNING) << "Failed to parse time " << text << " format " << format;
        return 0;
    }
    return static_cast<long>(tp.time_since_epoch().count());
}
