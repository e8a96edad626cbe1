/*
 * Small free functions the client uses for request signing, endpoint handling and error text.
 * Digests and Base64 go through OpenSSL, the trace id through Boost's random UUID generator, and
 * the time stamp through the system clock in UTC. The functions keep no state between calls, so
 * they can be called in any order.
 */
#include "lodo/coreimpl/lodo_helper.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/time.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <ctime>

namespace torrimo::cellvane {

namespace {

// The prefix carries the opening parenthesis, so "UNKNOWN_TYPE(" with "9" gives "UNKNOWN_TYPE(9)".
std::string UnknownName(const char* prefix, const std::string& number) {
    return std::string(prefix) + number + ")";
}

// Prints the bits as unsigned, so -1 becomes "4294967295"; only the typed enumeration names use
// it.
std::string Unsigned(int32_t value) { return std::to_string(static_cast<uint32_t>(value)); }

}  // namespace

bool LODOHelper::StartsWith(const std::string& str, const std::string& prefix) {
    return str.size() >= prefix.size() && str.compare(0, prefix.size(), prefix) == 0;
}

void LODOHelper::StringSplit(const std::string& str, const std::string& sep,
                             std::vector<std::string>* out) {
    out->clear();
    // Without this guard an empty separator would make find match at the same position every time
    // and the loop would never advance.
    if (str.empty() || sep.empty()) {
        out->push_back(str);
        return;
    }
    size_t start = 0;
    // Example: "a,,b," split at "," gives "a", "" and "b"; the final empty rest is dropped below.
    for (;;) {
        size_t pos = str.find(sep, start);
        if (pos == std::string::npos) {
            break;
        }
        out->push_back(str.substr(start, pos - start));
        start = pos + sep.size();
    }
    if (start < str.size()) {
        out->push_back(str.substr(start));
    }
}

std::string LODOHelper::Int64ToString(int64_t value) { return std::to_string(value); }

std::string LODOHelper::ISO8601TimeString() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    struct tm utc;
    // gmtime_r fills a caller-owned struct, so concurrent calls do not share the static result of
    // gmtime.
    gmtime_r(&seconds, &utc);
    char head[64];
    size_t n = strftime(head, sizeof(head), "%Y-%m-%dT%H:%M:%S.", &utc);
    char micros[16];
    // Microseconds are zero-padded to six digits, e.g. 4200 gives "004200Z" after the dot written
    // by strftime.
    snprintf(micros, sizeof(micros), "%06dZ", static_cast<int>(tv.tv_usec));
    return std::string(head, n) + micros;
}

void LODOHelper::MD5String(const std::string& data, std::string* out) {
    if (out == nullptr) {
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    out->assign(reinterpret_cast<const char*>(digest), len);
}

void LODOHelper::HmacSha1(const std::string& key, const std::string& message, std::string* out) {
    if (out == nullptr) {
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
    out->assign(reinterpret_cast<const char*>(digest), len);
}

bool LODOHelper::Base64Encode(const std::string& data, std::string* out) {
    if (out == nullptr) {
        return false;
    }
    // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
    // NUL; 5 bytes need 8 + 1 = 9.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    if (n < 0) {
        return false;
    }
    // Cuts the string to the returned length, dropping the NUL and leaving 8 characters in that
    // example.
    text.resize(static_cast<size_t>(n));
    *out = std::move(text);
    return true;
}

std::string LODOHelper::UUIDString() {
    // A new generator per call, so no generator state is shared between callers.
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

void LODOHelper::ParseEndpoint(const std::string& endpoint, std::vector<std::string>* out) {
    out->clear();
    std::string text = endpoint;
    // One trailing slash is dropped, so "h:80/" parses like "h:80".
    if (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    std::vector<std::string> pieces;
    StringSplit(text, "://", &pieces);
    std::string scheme;
    std::string rest;
    // No "://" means plain HTTP; a scheme other than http or https, or a second "://", leaves out
    // empty.
    if (pieces.size() == 1) {
        scheme = "http";
        rest = pieces[0];
    } else if (pieces.size() == 2 && (pieces[0] == "http" || pieces[0] == "https")) {
        scheme = pieces[0];
        rest = pieces[1];
    } else {
        return;
    }
    // StringSplit clears `pieces`, so it can be reused. Example: "h:8443" gives host "h", port
    // "8443"; "h" alone gets 443 under https and 80 otherwise.
    StringSplit(rest, ":", &pieces);
    std::string host;
    std::string port;
    if (pieces.size() == 1) {
        host = pieces[0];
        port = scheme == "https" ? "443" : "80";
    } else if (pieces.size() == 2) {
        host = pieces[0];
        port = pieces[1];
    } else {
        return;
    }
    // ":80" splits into an empty host and is refused.
    if (host.empty()) {
        return;
    }
    out->push_back(scheme);
    out->push_back(host);
    out->push_back(port);
}

std::string LODOHelper::PrimaryKeyTypeToString(PrimaryKeyType type) {
    switch (type) {
        case PKT_INTEGER:
            return "PKT_INTEGER";
        case PKT_STRING:
            return "PKT_STRING";
        case PKT_BINARY:
            return "PKT_BINARY";
    }
    // Values outside the enumerators fall out of the switch and are named by their unsigned
    // number.
    return UnknownName("UNKNOWN_TYPE(", Unsigned(type));
}

std::string LODOHelper::ColumnTypeToString(ColumnType type) {
    switch (type) {
        case CT_STRING:
            return "CT_STRING";
        case CT_INTEGER:
            return "CT_INTEGER";
        case CT_BINARY:
            return "CT_BINARY";
        case CT_BOOLEAN:
            return "CT_BOOLEAN";
        case CT_DOUBLE:
            return "CT_DOUBLE";
    }
    return UnknownName("UNKNOWN_TYPE(", Unsigned(type));
}

// Numbers are the value-type bytes of the row encoding; gaps such as 4 or 5 are reported as
// unknown.
std::string LODOHelper::VariantTypeToString(int32_t type) {
    switch (type) {
        case 0:
            return "VT_INTEGER";
        case 1:
            return "VT_DOUBLE";
        case 2:
            return "VT_BOOLEAN";
        case 3:
            return "VT_STRING";
        case 6:
            return "VT_NULL";
        case 7:
            return "VT_BLOB";
        case 9:
            return "VT_INF_MIN";
        case 10:
            return "VT_INF_MAX";
        default:
            return UnknownName("UNKNOWN_TYPE(", std::to_string(type));
    }
}

std::string LODOHelper::TagTypeToString(int32_t tag) {
    static const char* const kNames[] = {
        "TAG_ROW_PK",       "TAG_ROW_DATA",     "TAG_CELL",           "TAG_CELL_NAME",
        "TAG_CELL_VALUE",   "TAG_CELL_TYPE",    "TAG_CELL_TIMESTAMP", "TAG_DELETE_ROW_MARKER",
        "TAG_ROW_CHECKSUM", "TAG_CELL_CHECKSUM"};
    // Tags 1 to 10 map to kNames[tag - 1]; 0, negatives and larger values are reported with their
    // sign.
    if (tag >= 1 && tag <= 10) {
        return kNames[tag - 1];
    }
    return UnknownName("UNKNOWN_TAG(", std::to_string(tag));
}

}  // namespace torrimo::cellvane
