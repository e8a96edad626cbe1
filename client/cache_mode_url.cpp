// NamespaceManager::formatCacheModeUrl: from a cache-mode path to the backend URL and the
// operation context with which the backend is reached.

#include <string>

#include "backend/qor_op_context.h"
#include "client/libclient_read_context.h"
#include "client/namespace_manager.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_uri.h"
#include "common/kestrun_url.h"
#include "common/kestrun_util.h"
#include "qor/torrimo_dezev_auth.h"

namespace {

using kestrun::protocol::type::RequestHeaderProto;

// True only for a non-null pointer to a non-empty string.
bool nonEmpty(const StringPtr& s) { return s && !s->empty(); }

// A context of the header's credential message. A header without one is treated as naming no
// credential: the namespace's keys when both are given, else the credential manager's default.
std::shared_ptr<QorOpContext> headerContext(RequestHeaderProto& header, const StringPtr& key,
                                            const StringPtr& secret) {
    if (auto credential = header.getCredentials()) {
        return std::make_shared<QorOpContext>(credential);
    }
    return std::make_shared<QorOpContext>(
        TorrimoDezevAuth::getInstance()->getQorCredential(key, secret, nullptr));
}

}  // namespace

// Copies connection settings from the header into the context. An endpoint named in the header
// wins over the default. The header's timeout sets both the request timeout and the idle timeout.
// User request headers are replaced only when the header carries a list; otherwise the context
// keeps its own.
void applyRequestHeaderSettings(QorOpContext& context, RequestHeaderProto& header,
                                const std::string& defaultEndpoint) {
    const StringPtr& endpoint = header.getQorEndpoint();
    if (nonEmpty(endpoint)) {
        KVLOG(99) << "Set endpoint from header " << *endpoint;
        context.setEndpoint(std::make_shared<std::string>(*endpoint));
    } else {
        KVLOG(99) << "Set default endpoint from config " << defaultEndpoint;
        context.setEndpoint(std::make_shared<std::string>(defaultEndpoint));
    }
    context.setUseSLD(header.getUseSLD());
    context.setEnableHttps(header.getEnableHttps());
    context.setRetryCount(header.getRetryCount());
    context.setTimeout(header.getTimeout());
    context.setIdleTimeout(header.getTimeout());
    context.setConnectionTimeout(header.getConnectionTimeout());
    if (const auto& list = header.getUserRequestHeaders()) context.setUserRequestHeaders(list);
}

std::shared_ptr<KestrunUrl> NamespaceManager::formatCacheModeUrl(
    const StringPtr& path, const std::shared_ptr<RequestHeaderProto>& header,
    std::shared_ptr<QorOpContext>& context) const {
    // A null path gives a null URL and leaves `context` as the caller passed it; the same holds
    // for every null return below.
    if (!path) return nullptr;
    // Only scheme and authority are checked here: the names below them are any bytes a file
    // name may hold, blanks included.
    std::string scheme;
    std::string host;
    // The path must split into scheme and host, or the result is null.
    if (!KestrunUtil::splitSchemeAndHost(*path, &scheme, &host)) return nullptr;

    // For a namespace path the host part names the namespace, and that namespace's registered URI
    // becomes the base of the result.
    if (KestrunUtil::isVnfPath(path)) {
        const auto name = std::make_shared<std::string>(host);
        auto info = getNamespaceInfo(name, StringPtr());
        const StringPtr uri = info ? info->getUri() : nullptr;
        if (!nonEmpty(uri)) {
            KLOG(WARNING) << "Uri of " << *name << " is Empty";
            return nullptr;
        }
        auto url = std::make_shared<KestrunUrl>(*uri);
        // Credentials and settings are set only for an object-store URI when a header is given;
        // otherwise `context` is left unchanged.
        if (header && KestrunUtil::isObjectPath(uri)) {
            const StringPtr key = info->getAccessKey();
            const StringPtr secret = info->getAccessSecret();
            auto credential = header->getCredentials();
            // A header credential that does not use a token is replaced by the namespace's own
            // keys when both keys are set. A token credential, or missing keys, goes through
            // headerContext, which keeps the header's credential when it has one.
            if (credential && !credential->getUseToken() && nonEmpty(key) && nonEmpty(secret)) {
                context = std::make_shared<QorOpContext>(
                    TorrimoDezevAuth::getInstance()->getQorCredential(key, secret, nullptr));
            } else {
                context = headerContext(*header, key, secret);
            }
            applyRequestHeaderSettings(*context, *header, url->getEndpoint());
        }
        // The part of the path below the namespace goes below the namespace URI's path.
        const std::string below = KestrunUri(*path).getPath();
        // Example: a path part "/a/b" below the namespace and a URI raw path "/data/" give
        // "/data/a/b". The trailing slash is dropped so the join has one slash. An empty or "/"
        // remainder keeps the URI's own path.
        if (!below.empty() && below != "/") {
            std::string base = url->getRawPath();
            if (!base.empty() && base.back() == '/') base.pop_back();
            url->setPath(base + below);
        }
        return url;
    }

    // A direct object-store path is its own URL. With a header, the context comes from the
    // header's credential or the default credential. Without a header, the id, secret, token and
    // endpoint are read from the path itself.
    if (KestrunUtil::isObjectPath(path)) {
        auto url = std::make_shared<KestrunUrl>(*path);
        if (header) {
            context = headerContext(*header, nullptr, nullptr);
            applyRequestHeaderSettings(*context, *header, url->getEndpoint());
        } else {
            KestrunUrl auth(*path);
            std::string id, secret, token;
            auth.getQorAuth(id, secret, token);
            context =
                std::make_shared<QorOpContext>(TorrimoDezevAuth::getInstance()->getQorCredential(
                    std::make_shared<std::string>(id), std::make_shared<std::string>(secret),
                    std::make_shared<std::string>(token)));
            context->setEndpoint(std::make_shared<std::string>(auth.getEndpoint()));
        }
        return url;
    }
    // Any other path becomes a URL as given, with no context set.
    return std::make_shared<KestrunUrl>(*path);
}
