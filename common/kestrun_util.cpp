// Static operations of KestrunUtil: product paths to backend URLs, namespaces and ancestry of
// product paths; blocklet ids and locations, addresses, byte order, sizes, permissions, times and
// the Pyx test.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "common/error_msg.h"
#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_configuration.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_uri.h"
#include "common/kestrun_url.h"
#include "common/kestrun_util.h"
#include "common/kestrun_util_text.h"
#include "common/secret_mask.h"
#include "common/str_util.h"
#include "rpc/uri.h"

namespace {

using kestrun_util_text::newText;
using kestrun_util_text::Text;
using kestrun_util_text::viewOf;

// The text appended to every size error, listing the forms that parseDataSizeString accepts.
constexpr const char* kAllowedSizes = "Allowed values are like 64 64k 64m 64g 64kb 64mb 64gb";

// Decimal digits only, within the signed 64-bit range; an empty text is 0.
bool parseDigits(std::string_view digits, int64_t* value) {
    // Digits are taken left to right, each step being result * 10 + digit: "42" goes 0, 4, 42.
    int64_t result = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            // Any byte outside '0'..'9', such as a sign, a blank or a dot, rejects the whole text
            // and leaves *value unchanged.
            return false;
        }
        int digit = c - '0';
        // Checked before multiplying: result * 10 + digit fits exactly when result <= (INT64_MAX -
        // digit) / 10. For "9223372036854775807" the last step has result 922337203685477580
        // against a bound of 922337203685477580, so it passes; a last digit of 8 lowers the bound
        // to ...579 and fails.
        if (result > (INT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// Also true for empty text. parseDataSizeString relies on that: a bare unit such as "k" or "kb"
// leaves an empty number part, which passes here and parses as 0 bytes.
bool allDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Writes the message only when the caller gave an error slot. It always returns false, so a caller
// can end with return sizeError(...).
bool sizeError(std::string* error, std::string message) {
    if (error) {
        *error = std::move(message);
    }
    return false;
}

// Reads the clock once and takes both the local time and the milliseconds from that same instant,
// so the two parts agree even at a second boundary.
std::tm localNow(int* millis) {
    auto now = std::chrono::system_clock::now();
    auto sinceEpoch = now.time_since_epoch();
    std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    if (millis) {
        *millis = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
    }
    std::tm local{};
    // localtime_r fills the caller's struct instead of a shared static one, so threads formatting
    // times at once do not overwrite each other.
    localtime_r(&seconds, &local);
    return local;
}

// The backend URL of a vnf path, or null (with a warning) when the namespace has none.
std::shared_ptr<KestrunUrl> remoteUrlOfVnf(
    const std::string& path, const std::string& nsName,
    const std::shared_ptr<KestrunConfiguration>& configuration) {
    // Without a configuration, info stays null and the call ends in the empty-URI warning below.
    std::shared_ptr<kestrun::protocol::type::NamespaceInfoProto> info;
    if (configuration) {
        info = configuration->getNamespaceInfo(std::make_shared<std::string>(nsName));
    }
    // getUri() may return null; a null URI and an empty one are handled alike.
    std::shared_ptr<std::string> backendUri = info ? info->getUri() : nullptr;
    if (!backendUri || backendUri->empty()) {
        KLOG(WARNING) << "Uri of " << nsName << " is Empty";
        return nullptr;
    }
    // The backend URI is parsed first. setRemoteUrl then appends the product path's own path and
    // may take the namespace's key and secret as user info.
    auto url = std::make_shared<KestrunUrl>(*backendUri);
    url->setRemoteUrl(path, info);
    return url;
}

}  // namespace

bool KestrunUtil::splitSchemeAndHost(const std::string& path, std::string* scheme,
                                     std::string* host) {
    size_t sep = path.find("://");
    // The search starts at sep + 3, past the "://", so it finds the path's first slash and not one
    // of the separator's own.
    size_t slash = sep == std::string::npos ? std::string::npos : path.find('/', sep + 3);
    rpc::URI uri;
    // A nonzero result means the parser refused the text; scheme and host are then left untouched.
    if (uri.SetHttpURL(std::string_view(path).substr(0, slash)) != 0) {
        return false;
    }
    *scheme = uri.scheme();
    *host = uri.host();
    return true;
}

std::shared_ptr<KestrunUrl> KestrunUtil::getRemoteUrl(
    const Text& path, const std::shared_ptr<KestrunConfiguration>& configuration) {
    if (!path) {
        return nullptr;
    }
    std::string scheme;
    std::string host;
    if (!KestrunUtil::splitSchemeAndHost(*path, &scheme, &host)) {
        return nullptr;
    }
    // A qor path already is a backend URL, so its own text is parsed and no namespace is looked
    // up.
    if (scheme == "qor") {
        return std::make_shared<KestrunUrl>(*path);
    }
    if (scheme == "vnf") {
        // For vnf the host part is the namespace name used to find the backend URI.
        return remoteUrlOfVnf(*path, host, configuration);
    }
    // Any other scheme has no backend URL here.
    return nullptr;
}

Text KestrunUtil::getBackendPath(const Text& path,
                                 const std::shared_ptr<KestrunConfiguration>& configuration) {
    // Unlike getBackendFullPath, a URL that failed to parse still yields a text here.
    std::shared_ptr<KestrunUrl> url = getRemoteUrl(path, configuration);
    if (!url) {
        return nullptr;
    }
    return std::make_shared<std::string>(url->toString());
}

Text KestrunUtil::getBackendFullPath(const Text& path,
                                     const std::shared_ptr<KestrunConfiguration>& configuration) {
    std::shared_ptr<KestrunUrl> url = getRemoteUrl(path, configuration);
    // The validity test also turns a URL that did not parse into null, not into an empty text.
    if (!url || !url->isValid()) {
        return nullptr;
    }
    return std::make_shared<std::string>(url->toString());
}

Text KestrunUtil::getNsNameFromPath(const Text& path) {
    KestrunUri uri(path ? *path : std::string());
    if (uri.getScheme() == "qor") {
        // Every qor path maps to the one cache-mode namespace name.
        return CACHE_MODE_NS_NAME;
    }
    return std::make_shared<std::string>(uri.getNs());
}

bool KestrunUtil::isParent(const Text& path, const Text& parent) {
    // A null text on either side is treated like one that does not parse.
    bool pathValid = path && KestrunUri(*path).isValid();
    bool parentValid = parent && KestrunUri(*parent).isValid();
    if (!pathValid || !parentValid) {
        // Paths can carry user info, so both are masked before they reach the log.
        KLOG(WARNING) << "Path " << (path ? maskUrlUserInfo(*path) : "<null>") << " or parent "
                      << (parent ? maskUrlUserInfo(*parent) : "<null>") << " not valid";
        return false;
    }
    auto pathPieces = StrUtil::splitString(*path, "/");
    auto parentPieces = StrUtil::splitString(*parent, "/");
    // A parent with more pieces cannot be an ancestor. Equal counts with equal pieces mean equal
    // paths, which also return true.
    if (pathPieces->size() < parentPieces->size()) {
        return false;
    }
    for (size_t i = 0; i < parentPieces->size(); ++i) {
        if (*(*pathPieces)[i] != *(*parentPieces)[i]) {
            return false;
        }
    }
    return true;
}

Text KestrunUtil::getBlockletId(const Text& blockId, int32_t index) {
    // The block id, or empty text when null, is copied and "-index" is appended: "blk7" and 3 give
    // "blk7-3".
    Text id = newText(viewOf(blockId));
    id->append("-").append(std::to_string(index));
    return id;
}

Text KestrunUtil::blockletId2BlobId(const Text& blockletId) {
    if (!blockletId || blockletId->empty()) {
        return nullptr;
    }
    // rfind takes the last dash, so a block id may itself hold dashes: "a-b-3" gives blob id
    // "a-b".
    size_t dash = blockletId->rfind('-');
    if (dash == std::string::npos) {
        KLOG(WARNING) << "Failed to parse blockletId to blobId, wrong format for blockletId "
                      << *blockletId;
        return nullptr;
    }
    return newText(std::string_view(*blockletId).substr(0, dash));
}

Text KestrunUtil::blockletId2BlockletIdx(const Text& blockletId) {
    if (!blockletId || blockletId->empty()) {
        return nullptr;
    }
    size_t dash = blockletId->rfind('-');
    if (dash == std::string::npos) {
        KLOG(WARNING) << "Failed to parse blockletId to blockletIdx, wrong format for blockletId "
                      << *blockletId;
        return nullptr;
    }
    // The text after the last dash, kept as text and not parsed: "a-b-3" gives "3".
    return newText(std::string_view(*blockletId).substr(dash + 1));
}

Text KestrunUtil::generateBlockletLocation(const Text& address, const Text& value) {
    Text location = newText(viewOf(address));
    // Without a value the address comes back alone, with no "#".
    if (value) {
        location->append("#").append(*value);
    }
    return location;
}

Text KestrunUtil::generateBlockletLocation(const Text& address, int32_t number) {
    Text location = newText(viewOf(address));
    location->append("#").append(std::to_string(number));
    return location;
}

void KestrunUtil::parseBlockletLocation(const Text& location, Text& address, int32_t& number) {
    if (!location || location->empty()) {
        address = nullptr;
        return;
    }
    auto pieces = StrUtil::splitString(*location, "#");
    // The address is set before std::stoi can throw. number is left unchanged when the text has no
    // "#".
    address = pieces->empty() ? nullptr : (*pieces)[0];
    if (pieces->size() >= 2) {
        // Only the second piece is read; any further "#" pieces are ignored.
        number = std::stoi(*(*pieces)[1]);
    }
}

Text KestrunUtil::makeAddress(const std::string& host, int32_t port) {
    Text address = newText(host);
    address->append(":").append(std::to_string(port));
    return address;
}

Text KestrunUtil::makeAddress(const Text& hosts, int32_t port) {
    if (!hosts) {
        // Null hosts give ":port".
        return makeAddress(std::string(), port);
    }
    auto pieces = StrUtil::splitString(*hosts, ",");
    // With fewer than two pieces the whole text is treated as one host: "h1" and 80 give "h1:80".
    if (pieces->size() < 2) {
        return makeAddress(*hosts, port);
    }
    std::string suffix = ":" + std::to_string(port);
    Text result = newText();
    for (size_t i = 0; i < pieces->size(); ++i) {
        if (i > 0) {
            result->push_back(',');
        }
        // Each host gets its own port: "h1,h2" and 80 give "h1:80,h2:80".
        result->append(*(*pieces)[i]).append(suffix);
    }
    return result;
}

Text KestrunUtil::getIp(const Text& address) {
    if (!address || address->empty()) {
        return nullptr;
    }
    auto pieces = StrUtil::splitString(*address, ":");
    if (pieces->empty()) {
        return nullptr;
    }
    return newText(*(*pieces)[0]);
}

void KestrunUtil::encodeLitEndian64(std::string& buffer, uint64_t value) {
    // The buffer is resized to exactly 8 bytes and overwritten least significant byte first:
    // 0x0102 gives 02 01 00 00 00 00 00 00.
    buffer.resize(8);
    for (int i = 0; i < 8; ++i) {
        buffer[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

void KestrunUtil::encodeBigEndian64(char* dst, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        // dst needs room for 8 bytes, written most significant first: 0x0102 gives 00 00 00 00 00
        // 00 01 02.
        dst[i] = static_cast<char>((value >> (8 * (7 - i))) & 0xff);
    }
}

uint64_t KestrunUtil::decodeBigEndian64(const char* src) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into the
        // high bits.
        value = (value << 8) | static_cast<unsigned char>(src[i]);
    }
    return value;
}

Text KestrunUtil::bytesToSized(int64_t bytes) {
    // The tests and the scaling work on the single-precision value, so 2^40 - 1 prints 1.00TB.
    const float x = static_cast<float>(bytes);
    constexpr float kKiB = 1024.0f;
    constexpr float kMiB = kKiB * 1024.0f;
    constexpr float kGiB = kMiB * 1024.0f;
    constexpr float kTiB = kGiB * 1024.0f;
    char buffer[64];
    // Units are binary, and the largest unit reached wins: 1536 prints "1.50KB" and 3 * 2^20
    // prints "3.00MB".
    if (x >= kTiB) {
        snprintf(buffer, sizeof(buffer), "%.2lfTB", static_cast<double>(x / kTiB));
    } else if (x >= kGiB) {
        snprintf(buffer, sizeof(buffer), "%.2lfGB", static_cast<double>(x / kGiB));
    } else if (x >= kMiB) {
        snprintf(buffer, sizeof(buffer), "%.2lfMB", static_cast<double>(x / kMiB));
    } else if (x >= kKiB) {
        snprintf(buffer, sizeof(buffer), "%.2lfKB", static_cast<double>(x / kKiB));
    } else {
        // Below 1 KiB the exact integer is printed, negative values included: -5 prints "-5Bytes".
        snprintf(buffer, sizeof(buffer), "%lldBytes", static_cast<long long>(bytes));
    }
    return newText(buffer);
}

bool KestrunUtil::parseDataSizeString(const std::string& text, int64_t* bytes, std::string* error) {
    size_t first = 0;
    size_t last = text.size();
    // Trims blanks at both ends. The unsigned char cast avoids passing a negative char to isspace,
    // which is undefined.
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) {
        --last;
    }
    std::string size = text.substr(first, last - first);
    // Lower-casing makes "64MB" and "64mb" parse alike.
    for (char& c : size) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (size.empty()) {
        *bytes = 0;
        return true;
    }
    // A bare number is a count of bytes: "1024" gives 1024.
    if (allDigits(size)) {
        int64_t value = 0;
        if (!parseDigits(size, &value)) {
            return sizeError(error, size + " is not a valid data size. " + kAllowedSizes);
        }
        *bytes = value;
        return true;
    }
    // An optional "b" is dropped, so "64kb" and "64k" match. "64b" becomes "64", whose unit '4' is
    // then rejected.
    if (size.back() == 'b') {
        size.pop_back();
    }
    // Reached for the input "b" alone, which is empty once the "b" is dropped.
    if (size.empty()) {
        return sizeError(error, size + " doesn't have valid unit. " + kAllowedSizes);
    }
    // The last character is the unit and the rest is the number: "64k" gives number "64" and unit
    // 'k'.
    std::string_view number = std::string_view(size).substr(0, size.size() - 1);
    int64_t value = 0;
    if (!allDigits(number)) {
        return sizeError(error, size + " is not a valid data size. " + kAllowedSizes);
    }
    int shift = 0;
    switch (size.back()) {
        case 'k':
            shift = 10;
            break;
        case 'm':
            shift = 20;
            break;
        case 'g':
            shift = 30;
            break;
        default:
            return sizeError(error, size + " doesn't have valid unit. " + kAllowedSizes);
    }
    // The bound keeps value << shift in range: for 'g' it is INT64_MAX >> 30 = 8589934591, and
    // "64g" gives 64 << 30 = 68719476736.
    if (!parseDigits(number, &value) || value > (INT64_MAX >> shift)) {
        return sizeError(error, size + " is not a valid data size. " + kAllowedSizes);
    }
    *bytes = value << shift;
    return true;
}

Text KestrunUtil::judgePermission(char digit) {
    static constexpr const char* kRwx[] = {"---", "--x", "-w-", "-wx", "r--", "r-x", "rw-", "rwx"};
    // Digits outside '0'..'7' map to empty text.
    if (digit < '0' || digit > '7') {
        return newText();
    }
    return newText(kRwx[digit - '0']);
}

Text KestrunUtil::getRwxPermission(int16_t mode) {
    char octal[16];
    // Going through uint16_t makes a negative mode print as its 16-bit pattern, not as a
    // sign-extended int. Each octal digit becomes three letters: 0755 prints "755", which gives
    // "rwxr-xr-x".
    snprintf(octal, sizeof(octal), "%o", static_cast<unsigned>(static_cast<uint16_t>(mode)));
    Text result = newText();
    for (const char* c = octal; *c != '\0'; ++c) {
        result->append(*judgePermission(*c));
    }
    return result;
}

Text KestrunUtil::getDay() {
    std::tm local = localNow(nullptr);
    char buffer[32];
    // Year-month-day, with the month and day padded to two digits.
    snprintf(buffer, sizeof(buffer), "%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday);
    return newText(buffer);
}

Text KestrunUtil::logTime() {
    int millis = 0;
    std::tm local = localNow(&millis);
    char buffer[64];
    // The date followed by hour, minute and second, each padded to two digits, then three digits
    // of milliseconds.
    snprintf(buffer, sizeof(buffer), "%02d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return newText(buffer);
}

int64_t KestrunUtil::getCurrentMilliSeconds() {
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Integer division truncates the nanoseconds to whole milliseconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 1000000;
}

int32_t KestrunUtil::getTid() {
    // thread_local runs the syscall once per thread, on its first call, and caches the kernel
    // thread id after that.
    thread_local int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
    return tid;
}

bool KestrunUtil::isPyx() {
    static const char* const positiveEnvList[] = {"DRU_AGENT_STACK_CACHE_DIR",
                                                  "KILN_AGENT_CONF_DIR",
                                                  "DRU_AGENT_CACHE_DIR",
                                                  "PYX_HOME_DIR",
                                                  "PYX_APP_CONF_DIR",
                                                  "PYX_STACK_CACHE_DIR",
                                                  "PYX_APP_HOME_DIR",
                                                  "KILN_AGENT_HOME",
                                                  "PYX_SDK_HOME",
                                                  "PYX_RUNTIME_DIR",
                                                  "PYX_DATA_DIR",
                                                  "DRU_AGENT_SERVICE_CACHE_DIR",
                                                  "DRU_AGENT_LOG_DIR",
                                                  "PYX_LOG_DIR",
                                                  "PYX_TMP_DIR",
                                                  "DRU_AGENT_HOME_DIR"};
    static const char* const positiveFileList[] = {"/etc/dru",
                                                   "/usr/lib/dru-agent",
                                                   "/usr/lib/pyx-meta-current",
                                                   "/usr/lib/kiln-agent-current",
                                                   "/var/lib/dru-agent",
                                                   "/var/log/pyx-watchdog",
                                                   "/var/log/pyx-agent"};
    for (const char* name : positiveEnvList) {
        // Any listed variable that is set counts, even when its value is empty.
        if (getenv(name) != nullptr) {
            return true;
        }
    }
    // A path counts when its status can be read; one that cannot be read for any reason does not.
    for (const char* path : positiveFileList) {
        struct stat st;
        if (stat(path, &st) == 0) {
            return true;
        }
    }
    // Reached only when no variable is set and no path can be read.
    return false;
}
