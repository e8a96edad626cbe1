/*
 * Implements the shared completion path of the cache calls. processReply and processError each
 * store the outcome and then notify `_waiter`. processBlockletReply turns a transfer-service data
 * buffer into a reply string, or null when it is empty. failUnsent completes a call with
 * ErrorCode::kComponentMissing when it has no client, and SimpleCache2NssCall sends its request
 * through the connector's namespace-service client.
 */
#include "cache-provider/dist/cache_call_base.h"

#include <string>

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/nss_rpc_client.h"
#include "common/error_msg.h"
#include "rpc/iobuf.h"

CacheCallBase::CacheCallBase(std::shared_ptr<DistCacheConnector> connector)
    : _connector(std::move(connector)) {}

CacheCallBase::~CacheCallBase() = default;

void CacheCallBase::processReply(StringPtr reply) {
    // The reply is stored before notify, so a waiter that wakes already sees it.
    _reply = std::move(reply);
    _waiter.notify();
}

void CacheCallBase::processError(int32_t code, StringPtr message) {
    _errorCode = code;
    _errorMsg = std::move(message);
    _waiter.notify();
}

void CacheCallBase::processBlockletReply(rpc::IOBuf& data) {
    // The buffer is copied into a new string; an empty buffer becomes a null reply, not an empty
    // string.
    processReply(data.size() > 0 ? std::make_shared<std::string>(data.to_string()) : nullptr);
}

void failUnsent(CacheCallBase& call, const char* text) {
    call.processError(ErrorCode::kComponentMissing, std::make_shared<std::string>(text));
}

SimpleCache2NssCall::SimpleCache2NssCall(std::shared_ptr<DistCacheConnector> connector,
                                         StringPtr request, int32_t method)
    : CacheCallBase(std::move(connector)) {
    _request = std::move(request);
    _method = method;
}

void SimpleCache2NssCall::execute() {
    // A missing connector or a missing client both end the call at once, on the caller's thread.
    std::shared_ptr<NssRpcClient> client = _connector ? _connector->getNssClient() : nullptr;
    if (!client) {
        failUnsent(*this, kNoCacheNssClientText);
        return;
    }
    // shared_from_this needs the call to be owned by a shared_ptr already; the client keeps that
    // reference until it completes the call.
    client->doCall(shared_from_this());
}
