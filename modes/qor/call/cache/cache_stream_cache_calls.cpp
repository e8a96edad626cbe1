// Open and create of files on stream-cache namespaces.

#include <memory>

#include "backend/qor_op_context.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sc2_nss_filelet_open_reply_proto.h"
#include "common/generated/sc2_nss_filelet_open_request_proto.h"
#include "common/generated/sc_filelet_create_request_proto.h"
#include "common/generated/sc_filelet_open_request_proto.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_calls.h"

namespace kestrun::modes::qor {

using namespace kestrun::protocol::type;

namespace {
// The number of seconds to wait for the namespace service's open reply before failing with a
// timeout.
constexpr int64_t kStreamOpenWaitSeconds = 5;
}

void clCacheStreamCacheOpenCall::execute() { streamCacheOpenBody(*this, cacheModeTraits()); }

// After the read check, the open is forwarded to the namespace service and waited on. The decoded
// open result is returned.
void streamCacheOpenBody(ClientCallBase& call, const CallModeTraits& mode) {
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<ScFileletOpenRequestProto> in;
    const CallAccess access{mode.readParentAccess, kActionRead, "CacheStreamCacheOpenRequest"};
    if (!checkRequest(checks, call.shared_from_this(), &access, in)) return;
    const auto& message = in.message;
    const StringPtr& path = in.path;
    // The forwarded message travels with the header the checks were made on.
    auto forward = std::make_shared<Sc2NssFileletOpenRequestProto>();
    // The encoded header is the one `checks` validated, not the raw header data from the incoming
    // message.
    forward->setRequestHeaderData(checks.header->encode());
    forward->setPath(path);
    // The open context is copied only when the caller sent one.
    if (message->getOpenContextData()) forward->setOpenContextData(message->getOpenContextData());
    auto request = std::make_shared<SimpleRequest>();
    request->_request = forward->encode();
    request->_requestHeader = checks.header;
    const StringPtr& nsName = checks.header->getNsName();
    // The namespace name is checked before the inner call is made, so a request with no namespace
    // is never sent.
    if (!nsName || nsName->empty()) {
        call.processError(kBadRequestCode, textOf("The request header names no namespace"));
        return;
    }
    auto inner = std::make_shared<SimpleClient2NssCall>(call._main, request);
    inner->setMethodId(kNssStreamCacheOpen);
    inner->execute();
    // A true result from `wait_for` is taken as the timeout.
    if (inner->_waiter.wait_for(kStreamOpenWaitSeconds)) {
        call.processError(-1, textOf("Open timeout, please check namespace."));
        return;
    }
    // The inner call shares `request`, so its failure is read from there.
    if (request->_errorCode != 0) {
        call.processError(inner);
        return;
    }
    auto reply = Sc2NssFileletOpenReplyProto::fromData(request->_data);
    if (!reply) {
        call.processError(kBadRequestCode,
                          textOf("The stream-cache open reply is missing or invalid"));
        return;
    }
    // An unqualified call, so any `processReply` override on the concrete call class runs.
    call.processReply(reply->getResultData());
}

void clCacheStreamCacheCreateCall::execute() { streamCacheCreateBody(*this, cacheModeTraits()); }

void streamCacheCreateBody(ClientCallBase& call, const CallModeTraits& mode) {
    CacheCallChecks checks(call);
    applyMode(checks, mode);
    CheckedRequest<ScFileletCreateRequestProto> in;
    // The access checked is write-execute with no further action.
    const CallAccess access{kActionWriteExecute, kActionNone, "CacheStreamCacheCreateRequest"};
    if (!checkRequest(checks, call.shared_from_this(), &access, in)) return;
    // After the checks, no backend or namespace call is made, and the reply is the message's own
    // text field.
    call.processReply(in.message->getAttrText3());
}

}  // namespace kestrun::modes::qor
