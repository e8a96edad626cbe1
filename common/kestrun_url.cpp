#include "common/kestrun_url.h"

#include <array>

#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_uri.h"
#include "common/secret_mask.h"
#include "common/str_util.h"

namespace {

constexpr int kPiece = 0;
constexpr int kSeparator = 1;
constexpr int kEnd = 2;

constexpr int slotOf(char c) { return static_cast<signed char>(c) + 128; }

constexpr std::array<uint8_t, 256> buildActionMap() {
    std::array<uint8_t, 256> map{};
    for (char c : {'\0', '#', '/', '?'}) {
        map[slotOf(c)] = kEnd;
    }
    for (char c : {' ', ':', '@'}) {
        map[slotOf(c)] = kSeparator;
    }
    return map;
}

inline int classOf(char c) { return gUrlParsingFastActionMapRaw[slotOf(c)]; }

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The URL text for a log line. The user info the scanner took, [userBegin, userEnd), is masked
// whatever surrounds it: a text that fails to parse (no scheme, a blank after the authority) may
// still carry "key:secret@", and the generic masking only knows user info after "://".
std::string urlForLog(const std::string& url, size_t userBegin, size_t userEnd) {
    if (userEnd <= userBegin) {
        return maskUrlUserInfo(url);
    }
    std::string shown = url.substr(0, userBegin);
    shown.append(kSecretMask);
    shown.append(url, userEnd);
    return maskUrlUserInfo(shown);
}

// A namespace as a product path names it, for a log line: a path written with user info
// ("vnf://key:secret@ns/...") carries it into the namespace, so that part is masked.
std::string nsForLog(const std::string& ns) {
    size_t at = ns.rfind('@');
    return at == std::string::npos ? ns : std::string(kSecretMask) + ns.substr(at);
}

}  // namespace

constinit const std::array<uint8_t, 256> gUrlParsingFastActionMapRaw = buildActionMap();

KestrunUrl::KestrunUrl(const std::string& url) : _url(url) { parseUrl(_url); }

void KestrunUrl::parseUrl(const std::string& url) {
    // The text is read as a NUL-terminated byte string: an embedded NUL ends it.
    const char* text = url.c_str();
    const char* p = text;
    while (*p == ' ') {
        ++p;
    }
    const char* start = p;
    bool schemeOpen = true;
    bool userOpen = true;
    size_t userBegin = 0;
    size_t userEnd = 0;
    for (;; ++p) {
        int cls = classOf(*p);
        if (cls == kPiece) {
            continue;
        }
        if (cls == kSeparator) {
            if (*p == ':') {
                if (schemeOpen && p[1] == '/' && p[2] == '/') {
                    _scheme.assign(start, p);
                    p += 2;
                    start = p + 1;
                    schemeOpen = false;
                }
                continue;
            }
            if (*p == '@') {
                if (userOpen) {
                    _userInfo.assign(start, p);
                    userBegin = start - text;
                    userEnd = p - text;
                    start = p + 1;
                    userOpen = false;
                }
                continue;
            }
            // A blank ends the authority; only blanks may follow it.
            const char* rest = p;
            while (*rest == ' ') {
                ++rest;
            }
            if (*rest != '\0') {
                KLOG(WARNING) << "Invalid path with all space";
                _valid = false;
            }
        }
        break;
    }
    const char* authorityEnd = p;

    // Port: the digits after the last ':' of the authority. The first byte of the authority is
    // never taken as that ':', so ":80" is a host without a port.
    const char* hostEnd = authorityEnd;
    _port = -1;
    if (authorityEnd - start > 1) {
        const char* q = authorityEnd - 1;
        while (q > start && isDigit(*q)) {
            --q;
        }
        if (q > start && *q == ':') {
            int64_t port = 0;
            for (const char* d = q + 1; d < authorityEnd; ++d) {
                port = port * 10 + (*d - '0');
                if (port > INT32_MAX) {
                    // A digit run beyond the 32-bit range names no port: the URL is invalid.
                    _valid = false;
                    port = -1;
                    break;
                }
            }
            _port = static_cast<int32_t>(port);
            hostEnd = q;
        }
    }
    _host.assign(start, hostEnd);
    size_t dot = _host.find('.');
    if (dot == std::string::npos) {
        _bucket = _host;
        _endpoint.clear();
    } else {
        _bucket = _host.substr(0, dot);
        _endpoint = _host.substr(dot + 1);
    }

    if (*authorityEnd == '/') {
        _path.assign(authorityEnd);
    } else if (*authorityEnd == '?') {
        const char* queryBegin = authorityEnd + 1;
        const char* queryEnd = queryBegin;
        while (*queryEnd != '\0' && *queryEnd != ' ') {
            ++queryEnd;
        }
        _query.assign(queryBegin, queryEnd);
        const char* rest = queryEnd;
        while (*rest == ' ') {
            ++rest;
        }
        if (*rest != '\0') {
            _valid = false;
        }
    }

    if (_scheme.empty() || _host.empty()) {
        _valid = false;
    }
    if (_path.empty()) {
        _path = "/";
    }
    if (!_valid) {
        KLOG(WARNING) << "Path " << urlForLog(url, userBegin, userEnd) << " valid " << 0;
    }
}

std::string KestrunUrl::getPath() const {
    if (!_valid) {
        return std::string();
    }
    if (_path.size() > 1 && _path.back() == '/') {
        return _path.substr(0, _path.size() - 1);
    }
    return _path;
}

std::string KestrunUrl::getRoot() const {
    if (!_valid) {
        return std::string();
    }
    std::string root;
    root.reserve(_scheme.size() + _userInfo.size() + _host.size() + 16);
    root.append(_scheme).append("://");
    if (!_userInfo.empty()) {
        root.append(_userInfo).append("@");
    }
    root.append(_host);
    if (_port != -1) {
        root.append(":").append(std::to_string(_port));
    }
    return root;
}

std::string KestrunUrl::toString() const {
    if (!_valid) {
        return std::string();
    }
    return getRoot() + _path;
}

void KestrunUrl::getQorAuth(std::string& id, std::string& secret, std::string& token) {
    auto pieces = StrUtil::splitString(_userInfo, ":");
    switch (pieces->size()) {
        case 0:
            id.clear();
            secret.clear();
            token.clear();
            break;
        case 2:
            id = *(*pieces)[0];
            secret = *(*pieces)[1];
            break;
        case 3:
            id = *(*pieces)[0];
            secret = *(*pieces)[1];
            token = *(*pieces)[2];
            break;
        default:
            _valid = false;
            break;
    }
}

void KestrunUrl::setRemoteUrl(
    const std::string& productPath,
    const std::shared_ptr<kestrun::protocol::type::NamespaceInfoProto>& info) {
    KestrunUri uri(productPath);
    if (!uri.isValid()) {
        return;
    }
    std::string path = getPath();
    std::string below = uri.getPath();
    if (below != "/") {
        if (!path.empty() && path.back() == '/' && below.front() == '/') {
            path.pop_back();
        }
        path.append(below);
    }
    _path = path;

    std::shared_ptr<std::string> backendUri = info ? info->getUri() : nullptr;
    if (!backendUri || backendUri->empty()) {
        KLOG(WARNING) << "Uri of " << nsForLog(uri.getNs()) << " is Empty";
        return;
    }
    std::shared_ptr<std::string> key = info->getAccessKey();
    std::shared_ptr<std::string> secret = info->getAccessSecret();
    if (key && !key->empty() && secret && !secret->empty()) {
        _userInfo = *key + ":" + *secret;
    }
}
