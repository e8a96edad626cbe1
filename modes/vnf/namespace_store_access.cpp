/*
 * Turns a block-mode namespace into the object-store location and credential its data uses, and
 * then into object-store request options. resolve looks the namespace up through the runtime's
 * namespace manager and parses its backend URI for bucket and path. It then picks the endpoint and
 * credential, and fills NamespaceStore only after every check passes, so on failure out is left
 * untouched. makeOptions takes the filled NamespaceStore together with the client settings, so
 * callers run resolve first and makeOptions after it.
 */
#include "modes/vnf/namespace_store_access.h"

#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_manager.h"
#include "common/endpoint_style.h"
#include "common/error_msg.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_url.h"
#include "common/secret_mask.h"
#include "qor/qor_request_options.h"
#include "qor/torrimo_dezev_auth.h"

namespace kestrun::modes::vnf {

namespace {

// True only for a string that is non-null and non-empty.
bool present(const StringPtr& s) { return s && !s->empty(); }

StringPtr text(const std::string& s) { return std::make_shared<std::string>(s); }

// The endpoint configured for the namespace, else the URI's endpoint with its port.
std::string namespaceEndpoint(const std::shared_ptr<LibclientMain>& main, const std::string& ns,
                              const KestrunUrl& url) {
    auto options = main ? main->getLibclientOptions() : nullptr;
    if (options) {
        auto configured = options->getQorEndpoint(ns);
        if (present(configured)) return *configured;
    }
    std::string endpoint = url.getEndpoint();
    // The port is added only when the URI has a host and a positive port: host h with port 9000
    // gives h:9000, and port 0 gives h alone.
    if (!endpoint.empty() && url.getPort() > 0) {
        endpoint += ':';
        endpoint += std::to_string(url.getPort());
    }
    return endpoint;
}

}  // namespace

int32_t NamespaceStoreAccess::resolve(const std::shared_ptr<LibclientMain>& main,
                                      const StringPtr& nsName,
                                      const kestrun::protocol::type::RequestHeaderProtoPtr& header,
                                      NamespaceStore& out, std::string& message) {
    const std::string ns = nsName ? *nsName : std::string();
    auto manager = main ? main->getNamespaceManager() : nullptr;
    // Without a manager or a namespace name the lookup is skipped and the namespace counts as not
    // found.
    auto info = manager && nsName
                    ? manager->getNamespaceInfo(nsName, header ? header->getConnectorPtr() : 0)
                    : nullptr;
    if (!info || !present(info->getUri())) {
        KLOG(WARNING) << "Cannot find namespace " << ns;
        message = "Failed to parse backend qor uri";
        return ErrorCode::kInvalidArguments;
    }
    auto url = std::make_shared<KestrunUrl>(*info->getUri());
    if (!url->isValid()) {
        KLOG(WARNING) << "Namespace " << ns
                      << " is invalid: backend uri = " << maskUrlUserInfo(*info->getUri());
        message = "Namespace is invalid";
        return ErrorCode::kInvalidArguments;
    }
    const std::string bucket = url->getBucket();
    const std::string dataDir = url->getPath();
    // Both the bucket and the data directory must be non-empty, or the namespace is refused.
    if (bucket.empty() || dataDir.empty()) {
        KLOG(WARNING) << "Invalid read path found being not able to parse " << ns;
        message = "Namespace configuration is incorrect with empty bucket or data dir";
        return ErrorCode::kInvalidArguments;
    }

    std::string endpoint = namespaceEndpoint(main, ns, *url);
    DezevCredentialInfoPtr credential;
    // The namespace's own key pair wins over anything in the header, and with it the header's
    // endpoint is never used.
    if (present(info->getAccessKey()) && present(info->getAccessSecret())) {
        credential = TorrimoDezevAuth::getInstance()->getQorCredential(
            info->getAccessKey(), info->getAccessSecret(), text(""));
    } else if (header && header->getCredentials()) {
        // The caller's own credential; a provider it names must be one a remote peer may name.
        credential = TorrimoDezevAuth::getQorUrlCredential(nullptr, header->getCredentials());
        // A token credential needs both its key id and its secret; any other needs a provider with
        // an endpoint. An unusable one is dropped, so the no-credential error below applies.
        const bool usable = credential->isTokenCredential
                                ? present(credential->loadToken()->accessKeyId) &&
                                      present(credential->loadToken()->accessKeySecret)
                                : credential->provider && present(credential->provider->endpoint);
        if (!usable) credential.reset();
        // The header's endpoint replaces the namespace's only when the header also supplied the
        // credential in use.
        if (credential && present(header->getQorEndpoint())) endpoint = *header->getQorEndpoint();
    }
    if (!credential) {
        KLOG(WARNING) << "No object-store credential for namespace " << ns;
        message = "No credential for the object store of namespace " + ns;
        return ErrorCode::kNoCredentials;
    }

    out.bucket = text(bucket);
    out.dataDir = text(dataDir);
    out.endpoint = endpoint;
    // An empty endpoint is never path-style.
    out.pathStyle = !endpoint.empty() && endpointNeedsPathStyle(endpoint);
    out.credential = credential;
    return 0;
}

std::shared_ptr<QorRequestOptions> NamespaceStoreAccess::makeOptions(
    const std::shared_ptr<LibclientMain>& main, const NamespaceStore& store) {
    // Without client options the request options keep their own retry and time-out defaults.
    auto options = std::make_shared<QorRequestOptions>(text(store.endpoint), store.credential);
    options->setSecondLevelDomain(store.pathStyle);
    if (auto settings = main ? main->getLibclientOptions() : nullptr) {
        options->setRetryCount(settings->get(&LibclientSettings::qorRetry));
        // One setting serves as both the request and the idle time-out; the connection time-out
        // has a setting of its own.
        const int32_t timeout = settings->get(&LibclientSettings::qorTimeoutMs);
        options->setTimeout(timeout);
        options->setIdleTimeout(timeout);
        options->setConnectionTimeout(settings->get(&LibclientSettings::qorConnectionTimeoutMs));
    }
    return options;
}

}  // namespace kestrun::modes::vnf
