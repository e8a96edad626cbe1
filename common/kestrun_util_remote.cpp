// Product paths to backend URLs, namespaces of paths and ancestry of product paths.
#include <string_view>

#include "common/error_msg.h"
#include "common/generated/namespace_info_proto.h"
#include "common/kestrun_configuration.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_uri.h"
#include "common/kestrun_url.h"
#include "common/kestrun_util.h"
#include "common/secret_mask.h"
#include "common/str_util.h"
#include "rpc/uri.h"

namespace {

using Text = KestrunUtil::Text;

// The scheme and the host of a product path, by the RPC library's URL parser. Only the text up
// to the path is handed to it: the path may hold blanks and other bytes a URL may not carry,
// and the namespace of such a path still names its backend.
bool splitSchemeAndHost(const std::string& path, std::string* scheme, std::string* host) {
    size_t sep = path.find("://");
    size_t slash = sep == std::string::npos ? std::string::npos : path.find('/', sep + 3);
    rpc::URI uri;
    if (uri.SetHttpURL(std::string_view(path).substr(0, slash)) != 0) {
        return false;
    }
    *scheme = uri.scheme();
    *host = uri.host();
    return true;
}

// A namespace as a product path names it, for a log line: a path written with user info
// ("vnf://key:secret@ns/...") carries it into the namespace, so that part is masked.
std::string nsForLog(const std::string& ns) {
    size_t at = ns.rfind('@');
    return at == std::string::npos ? ns : std::string(kSecretMask) + ns.substr(at);
}

// The backend URL of a vnf path, or null (with a warning) when the namespace has none.
std::shared_ptr<KestrunUrl> remoteUrlOfVnf(
    const std::string& path, const std::string& nsName,
    const std::shared_ptr<KestrunConfiguration>& configuration) {
    std::shared_ptr<kestrun::protocol::type::NamespaceInfoProto> info;
    if (configuration) {
        info = configuration->getNamespaceInfo(std::make_shared<std::string>(nsName));
    }
    std::shared_ptr<std::string> backendUri = info ? info->getUri() : nullptr;
    if (!backendUri || backendUri->empty()) {
        KLOG(WARNING) << "Uri of " << nsName << " is Empty";
        return nullptr;
    }
    auto url = std::make_shared<KestrunUrl>(*backendUri);
    url->setRemoteUrl(path, info);
    return url;
}

}  // namespace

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

std::shared_ptr<KestrunUrl> KestrunUtil::getRemoteUrl(
    const Text& path, const std::shared_ptr<KestrunConfiguration>& configuration) {
    if (!path) {
        return nullptr;
    }
    std::string scheme;
    std::string host;
    if (!splitSchemeAndHost(*path, &scheme, &host)) {
        return nullptr;
    }
    if (scheme == "qor") {
        return std::make_shared<KestrunUrl>(*path);
    }
    if (scheme == "vnf") {
        return remoteUrlOfVnf(*path, host, configuration);
    }
    return nullptr;
}

Text KestrunUtil::getBackendPath(const Text& path,
                                 const std::shared_ptr<KestrunConfiguration>& configuration) {
    std::shared_ptr<KestrunUrl> url = getRemoteUrl(path, configuration);
    if (!url) {
        return nullptr;
    }
    return std::make_shared<std::string>(url->toString());
}

Text KestrunUtil::getBackendFullPath(const Text& path,
                                     const std::shared_ptr<KestrunConfiguration>& configuration) {
    std::shared_ptr<KestrunUrl> url = getRemoteUrl(path, configuration);
    if (!url || !url->isValid()) {
        return nullptr;
    }
    return std::make_shared<std::string>(url->toString());
}

Text KestrunUtil::getNsNameFromPath(const Text& path) {
    KestrunUri uri(path ? *path : std::string());
    if (uri.getScheme() == "qor") {
        return CACHE_MODE_NS_NAME;
    }
    return std::make_shared<std::string>(uri.getNs());
}

bool KestrunUtil::isParent(const Text& path, const Text& parent) {
    bool pathValid = path && KestrunUri(*path).isValid();
    bool parentValid = parent && KestrunUri(*parent).isValid();
    if (!pathValid || !parentValid) {
        KLOG(WARNING) << "Path " << (path ? maskUrlUserInfo(*path) : "<null>") << " or parent "
                      << (parent ? maskUrlUserInfo(*parent) : "<null>") << " not valid";
        return false;
    }
    auto pathPieces = StrUtil::splitString(*path, "/");
    auto parentPieces = StrUtil::splitString(*parent, "/");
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
