/*
 * Decides whether a request may act on a namespace. Names that stand for no particular namespace,
 * namespaces missing from the received table, and namespaces whose entry does not ask for a check
 * are all granted at once with an empty reply. Namespaces that do ask are handed to the namespace
 * RPC client, with this call carried along. When the service is configured, anything missing on
 * the way to it ends in a kNoAnswerCode error; without it, the same gaps grant.
 */
#include "modes/qor/call/cache/cache_check_permission_call.h"

#include <utility>

#include "client/namespace_connector.h"
#include "client/service_rpc_client.h"
#include "common/error_msg.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_configuration.h"
#include "modes/qor/call/cache/cache_call_common.h"

namespace kestrun::modes::qor {

// The explicit name is kept apart from the request, so execute can prefer it over the name in the
// request header.
clCacheCheckPermissionCall::clCacheCheckPermissionCall(std::shared_ptr<LibclientMain> main,
                                                       std::shared_ptr<ClientRequestBase> request,
                                                       StringPtr nsName)
    : ClientCallBase(std::move(main), std::move(request)), nsName(std::move(nsName)) {
    // Both constructors set the same method id, so what doCall sends does not depend on which
    // constructor built the call.
    setMethodId(kNssCacheCheckPermission);
}

// The name goes both to the base and to the member, so execute finds it even before a request with
// a header is attached.
clCacheCheckPermissionCall::clCacheCheckPermissionCall(std::shared_ptr<LibclientMain> main,
                                                       const StringPtr& nsName,
                                                       const StringPtr& nsAddress)
    : ClientCallBase(std::move(main), nsName, nsAddress), nsName(nsName) {
    setMethodId(kNssCacheCheckPermission);
}

// A null reply payload is the whole answer for "permitted".
void clCacheCheckPermissionCall::grant() { processReply(StringPtr()); }

void clCacheCheckPermissionCall::execute() {
    StringPtr name = nsName;
    // The header's name is used only when the explicit one is null or empty and both the request
    // and its header exist.
    if ((!name || name->empty()) && _clientRequest && _clientRequest->_requestHeader) {
        name = _clientRequest->_requestHeader->getNsName();
    }
    // These names are granted before any connector is looked at, so they succeed even when a
    // configured service cannot be reached.
    if (!name || name->empty() || *name == *EMPTY_NS_NAME || *name == *CACHE_MODE_NS_NAME) {
        grant();
        return;
    }
    const bool serviceConfigured = namespaceServiceConfigured(_main);
    auto refuse = [this](const char* text) { processError(kNoAnswerCode, textOf(text)); };
    if (_nsConnector == nullptr) {
        if (serviceConfigured) {
            refuse("Namespace Connector is not initialized.");
        } else {
            grant();
        }
        return;
    }
    // A table that never arrived (version -1) is no answer from the service.
    auto configuration = _nsConnector->getConfiguration();
    // Either a missing configuration or a negative version counts as no table.
    if (!configuration || configuration->getVersion() < 0) {
        if (serviceConfigured) {
            refuse("The namespace table has not been received");
        } else {
            grant();
        }
        return;
    }
    auto info = configuration->getNamespaceInfo(name);
    // A namespace that is absent from a received table is granted, not refused.
    if (!info) {
        grant();
        return;
    }
    const StringPtr& text = info->getAttrText5();
    // Either condition alone asks. A flag of false with text "ranger" asks; a flag of false with
    // null text grants.
    const bool ask = info->getAttrFlag8() || (text && *text == "ranger");
    if (!ask) {
        grant();
        return;
    }
    auto client = _nsConnector->getNamespaceRpcClient();
    // Once a check is required, a missing client refuses whether or not the service is configured.
    if (!client) {
        refuse("Namespace RPC client is not initialized for this namespace");
        return;
    }
    // execute returns without replying; the reply or error is left to the client's handling of
    // this call. shared_from_this needs the call to be owned by a shared_ptr already.
    client->doCall(shared_from_this());
}

}  // namespace kestrun::modes::qor
