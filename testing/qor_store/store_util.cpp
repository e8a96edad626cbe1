/*
 * Provides stateless helpers used throughout the object-store server: percent-encoding and query
 * parsing, hex and Base64 text, digests through OpenSSL, a table-driven CRC-64, and HTTP and ISO
 * date formatting and parsing. The functions share no state except the CRC tables, built once on
 * first use, and the static day and month names used by both the date formatter and the parser.
 */
#include "testing/qor_store/store_util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace kestrun::testing {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Crc64Tables {
    uint64_t t[8][256];
    // t[0][n] is the CRC register after one byte n. t[k][n] extends that by k zero bytes, which
    // lets Crc64 fold eight bytes with eight lookups.
    Crc64Tables() {
        constexpr uint64_t kPoly = 0xC96C5795D7870F42ULL;
        for (uint64_t n = 0; n < 256; ++n) {
            uint64_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
            t[0][n] = c;
        }
        for (int k = 1; k < 8; ++k) {
            for (int n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
        }
    }
};
const Crc64Tables& Tables() {
    static const Crc64Tables tables;
    return tables;
}

}  // namespace

// Each reserved byte becomes three characters, so 3n is the most the output can need. Example: "a
// b" gives "a%20b".
std::string PercentEncode(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 3);
    for (unsigned char c : in) {
        if (Unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> PercentDecode(std::string_view in, bool plus_is_space) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // An escape needs two more characters, so a trailing "%" or "%4" fails, and so does a
            // non-hex digit such as "%zz".
            if (i + 2 >= in.size()) return std::nullopt;
            int hi = HexValue(in[i + 1]);
            int lo = HexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Empty items between ampersands are skipped, and a name without "=" gets an empty value. Example:
// "a=1&&b" gives {a,"1"} and {b,""}. An empty raw string gives an empty list. Any bad escape fails
// the whole query.
std::optional<std::vector<QueryParam>> ParseQuery(std::string_view raw) {
    std::vector<QueryParam> out;
    size_t pos = 0;
    while (pos <= raw.size() && !raw.empty()) {
        size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) amp = raw.size();
        std::string_view item = raw.substr(pos, amp - pos);
        if (!item.empty()) {
            size_t eq = item.find('=');
            auto name = PercentDecode(item.substr(0, eq), true);
            if (!name) return std::nullopt;
            std::optional<std::string> value = std::string();
            if (eq != std::string_view::npos) value = PercentDecode(item.substr(eq + 1), true);
            if (!value) return std::nullopt;
            out.push_back({std::move(*name), std::move(*value)});
        }
        pos = amp + 1;
    }
    return out;
}

std::string Base64(const unsigned char* data, size_t n) {
    // Base64 needs four characters per started group of three bytes: 5 bytes give 8 characters.
    // The string is then cut to the length EVP_EncodeBlock reports.
    std::string out(4 * ((n + 2) / 3), '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string HexLower(const unsigned char* data, size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kHexLower[data[i] >> 4]);
        out.push_back(kHexLower[data[i] & 15]);
    }
    return out;
}

std::string HmacSha1Base64(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len)) {
        // Returns an empty string when OpenSSL fails, so callers cannot tell this case from a real
        // signature.
        return std::string();
    }
    return Base64(md, len);
}

std::string Sha256Hex(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return HexLower(md, sizeof md);
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    // ctx_ is kept as void* so the header needs no OpenSSL include. A setup failure throws instead
    // of leaving a half-built object.
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 context cannot be set up");
    }
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::Update(const void* data, size_t n) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

std::string Md5::Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string Md5Raw(std::string_view data) {
    Md5 md5;
    md5.Update(data.data(), data.size());
    return md5.Final();
}

// Inverting on entry and exit makes calls chain: Crc64(Crc64(0, a), b) equals Crc64(0, ab). Start
// a new stream with 0.
uint64_t Crc64(uint64_t crc, const void* data, size_t n) {
    const auto& t = Tables().t;
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    // Eight bytes at a time: the loaded word is folded into the register, and each byte is looked
    // up in the table for its distance from the end. Leftover bytes go one at a time.
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        crc ^= v;
        crc = t[7][crc & 0xff] ^ t[6][(crc >> 8) & 0xff] ^ t[5][(crc >> 16) & 0xff] ^
              t[4][(crc >> 24) & 0xff] ^ t[3][(crc >> 32) & 0xff] ^ t[2][(crc >> 40) & 0xff] ^
              t[1][(crc >> 48) & 0xff] ^ t[0][crc >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::string HttpDate(int64_t ms) {
    // Milliseconds are truncated to whole seconds, and the time is formatted as UTC.
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", kDays[tm.tm_wday], tm.tm_mday,
             kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string IsoDate(int64_t ms) {
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(ms % 1000));
    return buf;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
    // "Www, DD Mmm YYYY HH:MM:SS GMT"
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    std::string s(text);
    struct tm tm {};
    char mon[4] = {};
    if (sscanf(s.c_str() + 5, "%2d %3s %4d %2d:%2d:%2d", &tm.tm_mday, mon, &tm.tm_year, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec) != 6) {
        return std::nullopt;
    }
    int m = -1;
    for (int i = 0; i < 12; ++i) {
        if (std::strcmp(mon, kMonths[i]) == 0) m = i;
    }
    if (m < 0) return std::nullopt;
    tm.tm_mon = m;
    tm.tm_year -= 1900;
    // timegm reads the fields as UTC, so the result is milliseconds since the epoch with a zero
    // millisecond part.
    return static_cast<int64_t>(timegm(&tm)) * 1000;
}

std::string XmlEscape(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string JsonEscape(std::string_view in) {
    std::string out;
    for (unsigned char c : in) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string RandomHex(size_t n) {
    std::string bytes(n, '\0');
    // Throws when OpenSSL cannot supply random bytes, so a failure never returns predictable text.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return HexLower(reinterpret_cast<const unsigned char*>(bytes.data()), n);
}

int64_t WallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
    // Capping the input at 18 digits keeps the value at most 999,999,999,999,999,999, below the
    // int64_t maximum of about 9.22e18, so the loop cannot overflow.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace kestrun::testing
