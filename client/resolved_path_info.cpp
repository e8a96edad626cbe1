/*
 * Parses a URI once through KestrunUrl and keeps its pieces as separate texts. The constructor
 * sets scheme, path, components and authority before makeInternalPath, because that method reads
 * the components and the authority. An unparsable URI leaves only uri and url set, with valid
 * false. getAncestor cuts the same number of levels from uri, path and internal path together.
 * toString and getRoot rebuild text from the parsed URL rather than from the stored fields.
 */
#include "client/resolved_path_info.h"

#include "common/kestrun_url.h"
#include "common/kestrun_util.h"

namespace {

const std::string emptyComponent;

// Cuts the text just before its last "/"; a text without "/" is left unchanged.
void cutLast(StringPtr& s) {
    if (!s) {
        return;
    }
    const size_t slash = s->rfind('/');
    if (slash != std::string::npos) {
        s = S(s->substr(0, slash));
    }
}

// scheme://[user info@]host[:port]
std::string authorityPart(const KestrunUrl& url, const std::string& scheme) {
    std::string out = scheme + "://";
    const std::string userInfo = url.getUserInfo();
    if (!userInfo.empty()) {
        out += userInfo + "@";
    }
    out += url.getHost();
    if (url.getPort() != -1) {
        out += ":" + std::to_string(url.getPort());
    }
    return out;
}

}  // namespace

ResolvedPathInfo::ResolvedPathInfo(const std::string& uriText) {
    uri = S(uriText);
    url = std::make_shared<KestrunUrl>(uriText);
    if (!url->isValid()) {
        valid = false;
        return;
    }
    scheme = S(url->getScheme());
    path = S(url->getPath());
    components = splitPath();
    std::string host = url->getHost();
    // Only for this scheme the host is cut at its first dot, so "bkt.ep" gives "bkt"; the URL
    // keeps the full host, which toString and getRoot still print.
    if (*scheme == "qor") {
        const size_t dot = host.find('.');
        if (dot != std::string::npos) {
            host.resize(dot);
        }
    }
    authority = S(host);
    makeInternalPath();
    // Checked after the record is complete, so an overlong last name yields a filled record that
    // reports invalid; a path of "/" has an empty last component and passes.
    if (getLastComponent()->size() > kMaxComponentLength) {
        valid = false;
    }
}

bool ResolvedPathInfo::isRoot() const { return path && *path == "/"; }

StringPtrListPtr ResolvedPathInfo::splitPath() const {
    auto out = std::make_shared<StringPtrList>();
    // An empty path gives one empty component. Trace for "/a//b/": start is 1, and the pieces are
    // "a", "", "b" and a trailing "" after the last slash.
    if (!path || *path == "/") {
        return out;
    }
    const std::string& p = *path;
    size_t start = !p.empty() && p[0] == '/' ? 1 : 0;
    for (;;) {
        const size_t slash = p.find('/', start);
        if (slash == std::string::npos) {
            out->push_back(S(p.substr(start)));
            return out;
        }
        out->push_back(S(p.substr(start, slash - start)));
        start = slash + 1;
    }
}

void ResolvedPathInfo::makeInternalPath() {
    const std::string s = scheme ? *scheme : std::string();
    const std::string a = authority ? *authority : std::string();
    std::string prefix;
    if (s == "qor" || s == "vnf" || s == "vrk") {
        prefix = s + "-" + a;
    } else if (s == "hdfs") {
        prefix = a;
    }
    internalPath = S("/" + prefix + (path ? *path : std::string()));
    internalComponents = std::make_shared<StringPtrList>();
    internalComponents->push_back(S(prefix));
    if (components) {
        internalComponents->insert(internalComponents->end(), components->begin(),
                                   components->end());
    }
}

StringPtr ResolvedPathInfo::getLastComponent() const {
    if (!components || components->empty()) {
        return S(emptyComponent);
    }
    return components->back();
}

ResolvedPathInfo ResolvedPathInfo::getAncestor(int32_t levels) const {
    if (!components || components->empty() || levels <= 0) {
        return *this;
    }
    ResolvedPathInfo up;
    up.url = url;
    up.scheme = scheme;
    up.authority = authority;
    up.uri = uri ? S(*uri) : nullptr;
    // The path came without one trailing "/"; take the URI the same way, so that cutting both
    // removes the same level.
    if (up.uri && up.uri->size() > 1 && up.uri->back() == '/') {
        up.uri->pop_back();
    }
    up.path = path ? S(*path) : nullptr;
    up.internalPath = internalPath ? S(*internalPath) : nullptr;
    up.valid = valid;
    // The component lists are copied, so popping them leaves this record's lists intact.
    up.components = std::make_shared<StringPtrList>(*components);
    up.internalComponents = internalComponents
                                ? std::make_shared<StringPtrList>(*internalComponents)
                                : std::make_shared<StringPtrList>();
    // Stops at the root: never cuts more levels than there are components.
    for (int32_t i = 0; i < levels && !up.components->empty(); ++i) {
        cutLast(up.uri);
        cutLast(up.path);
        cutLast(up.internalPath);
        up.url = std::make_shared<KestrunUrl>(up.uri ? *up.uri : std::string());
        up.components->pop_back();
        if (!up.internalComponents->empty()) {
            up.internalComponents->pop_back();
        }
    }
    up.path = KestrunUtil::pathToLegalPath(up.path);
    up.uri = KestrunUtil::pathToLegalPath(up.uri);
    return up;
}

ResolvedPathInfo ResolvedPathInfo::getParent() const {
    if (!components || components->empty()) {
        return *this;
    }
    return getAncestor(1);
}

ResolvedPathInfo ResolvedPathInfo::getRoot() const {
    if (!url || !url->isValid()) {
        return ResolvedPathInfo(uri ? *uri : std::string());
    }
    return ResolvedPathInfo(authorityPart(*url, scheme ? *scheme : std::string()) + "/");
}

StringPtr ResolvedPathInfo::toString() const {
    if (!url || !url->isValid()) {
        return S(uri ? *uri : std::string());
    }
    std::string out = authorityPart(*url, scheme ? *scheme : std::string());
    // An empty path prints as "/", and a port of -1 is left out of the authority.
    out += path && !path->empty() ? *path : std::string("/");
    return S(out);
}

int32_t StoragePartitionUtil::getStoragePartitionType(int32_t type) {
    // Only the last decimal digit counts: 23 gives 3, and -4 gives 9.
    return type < 0 ? 9 : type % 10;
}

bool StoragePartitionUtil::supportShortCircuit(int32_t type) {
    if (type < 0) {
        return false;
    }
    const int32_t t = type % 10;
    // 12 and 21 both qualify by their last digit; 13 does not.
    return t == 1 || t == 2;
}
