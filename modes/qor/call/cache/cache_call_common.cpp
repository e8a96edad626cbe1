// The shared checks of the object-store cache-mode calls and their namespace-service helpers.

#include "modes/qor/call/cache/cache_call_common.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "backend/qor_op_context.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_manager.h"
#include "client/namespace_connector.h"
#include "client/cache_connector.h"
#include "backend/handle_ctx.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/nss_check_permission_request_proto.h"
#include "common/generated/nss_filelet_create_request_proto.h"
#include "common/generated/nss_filelet_set_storage_policy_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_uri.h"
#include "common/kestrun_url.h"
#include "modes/qor/call/cache/cache_check_permission_call.h"

namespace kestrun::modes::qor {

using kestrun::protocol::type::nssCheckPermissionRequestProto;
using kestrun::protocol::type::NssFileletCreateRequestProto;
using kestrun::protocol::type::NssFileletSetStoragePolicyRequestProto;
using kestrun::protocol::type::RequestHeaderProto;
using kestrun::protocol::type::RequestHeaderProtoPtr;

namespace {

// Holds the shared pieces of the cache-mode calls: permission checks, namespace-service forwards
// and the status, finalize and storage-policy helpers. Each helper builds an inner call, runs it
// and waits with a bounded time, then returns a call object whose request holds the outcome.
// Missing input and time-outs produce a `FinishedCall` in place of the inner call, so every helper
// result is read the same way through `getClientRequest()->_errorCode`. `CacheCallChecks` works on
// a call in progress instead: each check ends that call with `processError` on failure and returns
// false. `checkHeader` or `takeHeader` must run before `mapPath`, because they fill the `header`
// member that `mapPath` reads.
class FinishedCall : public ClientCallBase {
  public:
    FinishedCall(std::shared_ptr<LibclientMain> main, int32_t code, const std::string& message)
        : ClientCallBase(std::move(main), std::shared_ptr<NamespaceConnector>()) {
        auto request = std::make_shared<SimpleRequest>();
        request->handleErrorResult(code, textOf(message));
        setClientRequest(request);
    }
    void execute() override {}
};

// The wait bound of a namespace-service helper: the service time-out and a little more, so the
// RPC layer's own time-out normally completes the call first.
int64_t serviceBoundSeconds(const std::shared_ptr<LibclientMain>& main) {
    auto options = main ? main->getLibclientOptions() : nullptr;
    const int64_t ms = options ? options->getRpcTimeoutMs() : 60000;
    // For example, 60000 ms gives 60 + 5 = 65 seconds; 500 ms truncates to 0, is raised to 1, and
    // gives 6 seconds.
    return std::max<int64_t>(ms / 1000, 1) + 5;
}

// The header of a helper's message: the calling request's, encoded. There is no default: a
// request without a header is never sent on behalf of the super user.
StringPtr callerHeaderData(const std::shared_ptr<ClientCallBase>& call) {
    const auto& request = call ? call->getClientRequest() : nullptr;
    // Without a header there is nothing to encode, so each caller turns the null result into a
    // "RequestHeader is null" failure.
    if (!request || !request->_requestHeader) return nullptr;
    return request->_requestHeader->encode();
}

// An inner call over a request, or null when the request's header names no namespace (the
// call frame refuses such requests).
template <typename Call, typename... Args>
std::shared_ptr<ClientCallBase> innerCall(const std::shared_ptr<LibclientMain>& main,
                                          Args&&... args) {
    try {
        return std::make_shared<Call>(main, std::forward<Args>(args)...);
    } catch (const std::invalid_argument&) {
        return nullptr;
    }
}

std::shared_ptr<ClientCallBase> noNamespace(const std::shared_ptr<LibclientMain>& main) {
    return failedCall(main, kBadRequestCode, "The request header names no namespace");
}

template <typename Proto>
std::shared_ptr<ClientCallBase> sendHelper(const std::shared_ptr<ClientCallBase>& call,
                                           const std::shared_ptr<Proto>& message, int32_t method) {
    // The message is wrapped as the inner request, and the default wait bound applies because no
    // seconds are passed.
    auto request = std::make_shared<SimpleRequest>(message);
    auto inner = innerCall<SimpleClient2NssCall>(call->_main, request);
    if (!inner) return noNamespace(call->_main);
    inner->setMethodId(method);
    return clCacheCallCommon::runAndWait(inner);
}

}  // namespace

// Every call returns a new shared string, so callers never share or modify one another's text.
StringPtr textOf(const std::string& s) { return std::make_shared<std::string>(s); }

const CallModeTraits& cacheModeTraits() {
    // A function-local static is initialised once, on first use, as C++ guarantees.
    static const CallModeTraits traits{&clCacheCallCommon::checkPermission, kBadRequestCode,
                                       kActionNone};
    return traits;
}

std::shared_ptr<ClientCallBase> failedCall(const std::shared_ptr<LibclientMain>& main, int32_t code,
                                           const std::string& message) {
    return std::make_shared<FinishedCall>(main, code, message);
}

bool usesOwnCredential(RequestHeaderProto& header) {
    auto credential = header.getCredentials();
    // All three conditions must hold: a credential is present, it is marked to use a token, and
    // the token itself is present.
    return credential && credential->getUseToken() && credential->getToken();
}

std::string configuredEndpoint(const std::shared_ptr<LibclientMain>& main, const StringPtr& nsName,
                               const std::string& fallback) {
    auto options = main ? main->getLibclientOptions() : nullptr;
    // For example, a namespace with a non-empty configured endpoint returns that endpoint; a null
    // or empty name, or an empty configured value, returns `fallback`.
    if (options && nsName && !nsName->empty()) {
        auto value = options->getQorEndpoint(*nsName);
        if (value && !value->empty()) return *value;
    }
    return fallback;
}

bool namespaceServiceConfigured(const std::shared_ptr<LibclientMain>& main) {
    auto options = main ? main->getLibclientOptions() : nullptr;
    if (!options) return false;
    auto address = options->get(&LibclientSettings::namespaceRpcAddress);
    // Only a set, non-empty address counts as configured.
    return address && !address->empty();
}

std::shared_ptr<ClientCallBase> clCacheCallCommon::runAndWait(
    const std::shared_ptr<ClientCallBase>& inner, int64_t seconds) {
    // A zero or negative bound falls back to the service time-out plus a margin.
    if (seconds <= 0) seconds = serviceBoundSeconds(inner->_main);
    inner->execute();
    // A true result from `wait_for` is taken as a time-out, and a new failed call is returned in
    // place of `inner`.
    if (inner->_waiter.wait_for(seconds)) {
        return failedCall(inner->_main, kNoAnswerCode,
                          "The namespace service did not answer in time");
    }
    return inner;
}

std::shared_ptr<ClientCallBase> clCacheCallCommon::forwardToNss(
    const std::shared_ptr<ClientCallBase>& call, int32_t method, int64_t seconds) {
    // The calling request is not sent itself; its prepared bytes and header are copied into a new
    // `SimpleRequest` for the inner call.
    const auto& own = call->getClientRequest();
    if (!own || !own->_requestHeader) {
        return failedCall(call->_main, kNoRequestHeader, "Client RequestHeader is null");
    }
    auto request = std::make_shared<SimpleRequest>();
    request->_request = own->prepareRequest();
    request->_requestHeader = own->_requestHeader;
    auto inner = innerCall<SimpleClient2NssCall>(call->_main, request);
    if (!inner) return noNamespace(call->_main);
    inner->setMethodId(method);
    return runAndWait(inner, seconds);
}

std::shared_ptr<ClientCallBase> clCacheCallCommon::checkPermissionWith(
    PermissionCallFactory factory, const char* modeName,
    const std::shared_ptr<ClientCallBase>& call, const StringPtr& path, bool flag,
    int16_t parentAccess, int16_t access, const StringPtr& operation) {
    // The header is checked first, so a request without a header never reaches the permission
    // service.
    auto headerData = callerHeaderData(call);
    if (!headerData) {
        return failedCall(call ? call->_main : nullptr, kNoRequestHeader,
                          "Client RequestHeader is null");
    }
    auto message = std::make_shared<nssCheckPermissionRequestProto>();
    message->setRequestHeaderData(headerData);
    message->setPath(path);
    message->setAttrFlag2(flag);
    message->setParentAccess(parentAccess);
    message->setAccess(access);
    message->setOperation(operation);
    // A namespace path is checked in the namespace it names, whatever the header says: a header
    // naming no checked namespace must not let a path of a checked one through.
    StringPtr nsName = call->getClientRequest()->_requestHeader->getNsName();
    std::string scheme;
    std::string pathNs;
    std::string rest;
    // Only the `vnf` scheme overrides the header's namespace; any other path keeps the name from
    // the header.
    if (path && KestrunUri::match(*path, &scheme, &pathNs, &rest) && scheme == "vnf") {
        nsName = textOf(pathNs);
    }

    auto request = std::make_shared<SimpleRequest>(message);
    std::shared_ptr<ClientCallBase> permission;
    try {
        // The factory's constructor may throw for a missing namespace, which becomes the same
        // bad-request failure as `innerCall` produces.
        permission = factory(call->_main, request, nsName);
    } catch (const std::invalid_argument&) {
        return noNamespace(call->_main);
    }
    permission->setMethodId(kNssCacheCheckPermission);
    auto done = runAndWait(permission);
    // The outcome is only logged here; callers decide from the returned call's error code.
    if (done->getClientRequest()->_errorCode != 0) {
        KVLOG(99) << modeName << " mode permission denied.";
    } else {
        KVLOG(99) << modeName << " mode permission got.";
    }
    return done;
}

std::shared_ptr<ClientCallBase> clCacheCallCommon::checkPermission(
    const std::shared_ptr<ClientCallBase>& call, const StringPtr& path, bool flag,
    int16_t parentAccess, int16_t access, const StringPtr& operation) {
    PermissionCallFactory factory = [](const std::shared_ptr<LibclientMain>& main,
                                       std::shared_ptr<ClientRequestBase> request,
                                       const StringPtr& nsName) -> std::shared_ptr<ClientCallBase> {
        // Each check builds a fresh permission call, bound to the namespace chosen above.
        return std::make_shared<clCacheCheckPermissionCall>(main, std::move(request), nsName);
    };
    return checkPermissionWith(factory, "Cache", call, path, flag, parentAccess, access,
                               operation);
}

std::shared_ptr<ClientCallBase> clCacheCallCommon::getNssStatus(
    const std::shared_ptr<ClientCallBase>& call) {
    return forwardToNss(call, kNssCacheStatus);
}

std::shared_ptr<ClientCallBase> clCacheCallCommon::getNssStatus(
    const std::shared_ptr<ClientRequestBase>& request, const std::shared_ptr<LibclientMain>& main) {
    // This overload serves code that holds a bare request and runtime, not a running call, but it
    // follows the same copy-and-forward steps as `forwardToNss`.
    if (!request || !request->_requestHeader) {
        return failedCall(main, kNoRequestHeader, "Client RequestHeader is null");
    }
    auto inner = std::make_shared<SimpleRequest>();
    inner->_request = request->prepareRequest();
    inner->_requestHeader = request->_requestHeader;
    auto status = innerCall<SimpleClient2NssCall>(main, inner);
    if (!status) return noNamespace(main);
    status->setMethodId(kNssCacheStatus);
    return runAndWait(status);
}

std::shared_ptr<ClientCallBase> clCacheCallCommon::nssFinalizeFilelet(
    const std::shared_ptr<ClientCallBase>& call, const std::string& path, InodeInfo& info) {
    auto headerData = callerHeaderData(call);
    if (!headerData) {
        return failedCall(call ? call->_main : nullptr, kNoRequestHeader,
                          "Client RequestHeader is null");
    }
    // The caller's `info` is changed: its file name is set to `path` before encoding, so the
    // caller sees that name afterwards.
    info.fileName = textOf(path);
    auto message = std::make_shared<NssFileletCreateRequestProto>();
    message->setRequestHeaderData(headerData);
    message->setPath(textOf(path));
    message->setStatusData(info.encodeForRpc());
    // The create is sent with overwrite set, so an existing entry at the path is replaced.
    message->setOverwrite(1);
    return sendHelper(call, message, kNssCacheFinalize);
}

std::shared_ptr<ClientCallBase> clCacheCallCommon::nssSetStoragePolicy(
    const std::shared_ptr<ClientCallBase>& call, const std::string& path,
    kestrun::protocol::type::StoragePolicy policy, bool flag) {
    auto headerData = callerHeaderData(call);
    if (!headerData) {
        return failedCall(call ? call->_main : nullptr, kNoRequestHeader,
                          "Client RequestHeader is null");
    }
    auto message = std::make_shared<NssFileletSetStoragePolicyRequestProto>();
    message->setRequestHeaderData(headerData);
    message->setPath(textOf(path));
    message->setStoragePolicy(policy);
    // `flag` is passed through to the message's `AttrFlag3`, with no meaning given to it here.
    message->setAttrFlag3(flag);
    return sendHelper(call, message, kNssCacheSetStoragePolicy);
}

bool CacheCallChecks::checkHeader() {
    const auto& request = call.getClientRequest();
    // The header is stored in the member even when the checks below fail; later steps such as
    // `mapPath` read it from there.
    header = request ? request->_requestHeader : nullptr;
    if (!header) {
        call.processError(kNoRequestHeader, textOf("Client RequestHeader is null"));
        return false;
    }
    auto credential = header->getCredentials();
    if (!credential) {
        call.processError(kNoCredentials, textOf("Client Credentials is null"));
        return false;
    }
    // A token credential needs its token; any other credential needs a provider. Each missing part
    // ends the call with its own error code.
    if (credential->getUseToken()) {
        if (!credential->getToken()) {
            call.processError(kBadTokenCredential, textOf("Token Credential is invalid."));
            return false;
        }
    } else if (!credential->getProvider()) {
        call.processError(kBadCredentialProvider, textOf("Credential Provider is invalid."));
        return false;
    }
    return true;
}

// This fills `header` without any checks, for calls that skip credential validation.
void CacheCallChecks::takeHeader() {
    const auto& request = call.getClientRequest();
    header = request ? request->_requestHeader : nullptr;
}

bool CacheCallChecks::checkDecoded(bool decoded, const char* typeName) {
    if (!decoded) {
        // For example, the type name `Foo` gives the message "The Foo request is missing or
        // invalid".
        const std::string what = typeName ? std::string("The ") + typeName + " request"
                                          : std::string("The request message");
        call.processError(undecodableCode, textOf(what + " is missing or invalid"));
    }
    return decoded;
}

std::shared_ptr<KestrunUrl> CacheCallChecks::mapPath(const StringPtr& path,
                                                     std::shared_ptr<QorOpContext>& context) {
    auto manager = call._main ? call._main->getNamespaceManager() : nullptr;
    // A missing manager or path gives no URL, which then ends the call as a URL error, the same as
    // an invalid URL does.
    auto url = manager && path ? manager->formatCacheModeUrl(path, header, context) : nullptr;
    if (!url || !url->isValid()) {
        call.processError(kUrlError, textOf("Url error for the path"));
        return nullptr;
    }
    // A caller-named endpoint goes only with the caller's own keys; with the process's
    // credential the endpoint is the configured one.
    const StringPtr asked = header ? header->getQorEndpoint() : nullptr;
    // For example, a header that asks for an endpoint but uses the process credential gets the
    // namespace's configured endpoint, or else the URL's own endpoint.
    if (context && asked && !asked->empty() && !usesOwnCredential(*header)) {
        context->setEndpoint(
            textOf(configuredEndpoint(call._main, header->getNsName(), url->getEndpoint())));
    }
    return url;
}

bool CacheCallChecks::permit(const std::shared_ptr<ClientCallBase>& self, const StringPtr& path,
                             int16_t parentAccess, int16_t access, const char* operation) {
    // This works the same way as the cache-admin permission helper, but through this object's
    // configurable `permissionCheck`.
    auto permission = permissionCheck(self, path, false, parentAccess, access, textOf(operation));
    if (permission->getClientRequest()->_errorCode != 0) {
        call.processError(permission);
        return false;
    }
    return true;
}

bool assignCacheFileId(ClientCallBase& call, const std::shared_ptr<InodeInfo>& info,
                       const StringPtr& path, const RequestHeaderProtoPtr& header) {
    auto manager = call._main ? call._main->getNamespaceManager() : nullptr;
    // Both a missing manager and a missing header leave no connector, which ends the call with -1.
    auto connector =
        manager && header ? manager->getNamespaceConnector(header->getNsName(), StringPtr())
                          : nullptr;
    if (!connector) {
        call.processError(-1, textOf("could not find namespace connector"));
        return false;
    }
    auto cache = connector->getCacheConnector();
    if (!cache) {
        call.processError(-1, textOf("could not find cache connector"));
        return false;
    }
    info->fileName = path;
    auto done = cache->getFileId(info, header);
    // A failed file-id request is only logged, and the function still returns true: the call goes
    // on, but data caching for this file is skipped.
    if (!done || done->code != 0) {
        std::ostringstream record;
        info->print(record);
        KLOG(WARNING) << "Failed to assign file id for " << record.str() << ", error "
                      << (done && done->message ? *done->message : std::string("<null>"))
                      << ", will not do data cache";
    }
    return true;
}

bool CacheCallChecks::backendOk(int32_t code, const StringPtr& message) {
    // A nonzero backend code ends the call with that code and message unchanged.
    if (code != 0) {
        call.processError(code, message);
        return false;
    }
    return true;
}

}  // namespace kestrun::modes::qor
