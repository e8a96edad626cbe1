/*
 * Resolves a request path into a FusePath. The public constructor delegates to a private one that
 * moves in the Parts filled by build, so every const member is set from one computation. build
 * trims trailing slashes, picks the scheme by mode, adds user info only to the bucket URI, and
 * splits the first component off as the host, with the rest as uriPath.
 */
#include "fuse/fuse_path.h"

#include <stdexcept>

#include "common/kestrun_log_message.h"
#include "common/kestrun_util.h"

// "/a//" gives "/a" and "///" gives "/", since the loop stops at one character.
std::string trimTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

FusePath::FusePath(FuseImplMode mode, const std::string& requestPath, const StringPtr& keyId,
                   const StringPtr& secret)
    : FusePath(build(mode, requestPath, keyId, secret)) {}

FusePath::FusePath(Parts parts)
    : path(std::move(parts.path)),
      uriPath(std::move(parts.uriPath)),
      uri(std::move(parts.uri)),
      host(std::move(parts.host)) {}

FusePath::Parts FusePath::build(FuseImplMode mode, const std::string& requestPath,
                                const StringPtr& keyId, const StringPtr& secret) {
    if (requestPath.empty()) {
        throw std::out_of_range("FusePath of an empty request path");
    }
    Parts parts;
    parts.uriPath = std::make_shared<std::string>();
    parts.uri = std::make_shared<std::string>();
    parts.host = std::make_shared<std::string>();
    // "/" gets only path; uri, host and uriPath stay empty strings.
    if (requestPath == "/") {
        parts.path = std::make_shared<std::string>(requestPath);
        return parts;
    }
    std::string path = trimTrailingSlashes(requestPath);
    std::string rest = path.substr(1);
    bool singleComponent = path.rfind('/') == 0;
    std::string uri;
    // logged is the URI without user info; only it is logged and split, so the key id and secret
    // appear only in uri.
    std::string logged;
    if (mode == FUSE_BUCKET_MODE) {
        uri = "qor://";
        logged = uri;
        if (keyId && secret) {
            uri += *keyId + ":" + *secret + "@";
        }
    } else {
        uri = "vnf://";
        logged = uri;
    }
    uri += rest;
    logged += rest;
    if (singleComponent) {
        uri += "/";
        logged += "/";
    }
    KVLOG(99) << "Uri " << logged << " for " << requestPath;

    // The URL parser sees the authority alone: the names below it are any bytes a file name may
    // hold, blanks, "?" and "#" included, and uriPath keeps them as they are.
    const size_t slash = rest.find('/');
    std::string scheme;
    if (KestrunUtil::splitSchemeAndHost(
            logged.substr(0, logged.find("://") + 3) + rest.substr(0, slash), &scheme,
            parts.host.get())) {
        *parts.uriPath = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    parts.path = std::make_shared<std::string>(std::move(path));
    *parts.uri = std::move(uri);
    return parts;
}
