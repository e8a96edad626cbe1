// The block-mode namespace calls: the standard execute and the plain and decoding reply steps.

#include "modes/vnf/call/block/block_calls.h"

#include <string>
#include <utility>

#include "common/generated/nss_check_progress_reply_proto.h"
#include "common/generated/nss_filelet_create_reply_proto.h"
#include "common/generated/nss_filelet_get_xattr_reply_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/nss_filelet_list_xattrs_reply_proto.h"
#include "common/generated/nss_filelet_open_reply_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_filelet_summary_reply_proto.h"
#include "common/generated/nss_get_filelet_block_locations_reply_proto.h"
#include "common/kestrun_log_message.h"

namespace kestrun::modes::vnf {

namespace pt = kestrun::protocol::type;

namespace {

// Returns an owned copy of the field, independent of the decoded reply; a null field stays null.
StringPtr copyOf(const StringPtr& field) {
    return field ? std::make_shared<std::string>(*field) : nullptr;
}

// Decodes `body` as `Reply` and copies the field `get` reads.
template <typename Reply, typename Get>
bool unwrapWith(const StringPtr& body, StringPtr* out, Get get) {
    // Absent or empty bodies fail before decoding. A decoded reply whose field is absent still
    // returns true with out set to null, which gives code 0 and no data.
    if (!body || body->empty()) return false;
    auto reply = Reply::fromData(body);
    if (!reply) return false;
    *out = copyOf(get(*reply));
    return true;
}

// Each helper below binds one reply type to the getter of its first field; the lambdas return a
// reference, so copyOf reads the field in place.
bool statusPayload(const StringPtr& body, StringPtr* out) {
    return unwrapWith<pt::NssFileletStatusReplyProto>(
        body, out, [](auto& r) -> const StringPtr& { return r.getStatusData(); });
}
bool listPayload(const StringPtr& body, StringPtr* out) {
    return unwrapWith<pt::NssFileletListReplyProto>(
        body, out, [](auto& r) -> const StringPtr& { return r.getStatusListData(); });
}
bool summaryPayload(const StringPtr& body, StringPtr* out) {
    return unwrapWith<pt::NssFileletSummaryReplyProto>(
        body, out, [](auto& r) -> const StringPtr& { return r.getSummaryListData(); });
}
bool getXattrPayload(const StringPtr& body, StringPtr* out) {
    return unwrapWith<pt::NssFileletGetXattrReplyProto>(
        body, out, [](auto& r) -> const StringPtr& { return r.getXattrData(); });
}
bool listXattrsPayload(const StringPtr& body, StringPtr* out) {
    return unwrapWith<pt::NssFileletListXattrsReplyProto>(
        body, out, [](auto& r) -> const StringPtr& { return r.getXattrListData(); });
}
bool locationsPayload(const StringPtr& body, StringPtr* out) {
    return unwrapWith<pt::NssGetFileletBlockLocationsReplyProto>(
        body, out, [](auto& r) -> const StringPtr& { return r.getLocations(); });
}
bool openPayload(const StringPtr& body, StringPtr* out) {
    return unwrapWith<pt::NssFileletOpenReplyProto>(
        body, out, [](auto& r) -> const StringPtr& { return r.getStatusData(); });
}
bool progressPayload(const StringPtr& body, StringPtr* out) {
    return unwrapWith<pt::NssCheckProgressReplyProto>(
        body, out, [](auto& r) -> const StringPtr& { return r.getProgress(); });
}
bool createPayload(const StringPtr& body, StringPtr* out) {
    return unwrapWith<pt::NssFileletCreateReplyProto>(
        body, out, [](auto& r) -> const StringPtr& { return r.getStatusData(); });
}

}  // namespace

// These reach the decoding aliases through their template arguments; successText is logged at
// verbose level 99 after each success.
const BlockReplyUnwrap kStatusReplyUnwrap{statusPayload, "Get file status succeeded"};
const BlockReplyUnwrap kListReplyUnwrap{listPayload, "List file status succeeded"};
const BlockReplyUnwrap kSummaryReplyUnwrap{summaryPayload, "Get file summary succeeded"};
const BlockReplyUnwrap kGetXattrReplyUnwrap{getXattrPayload, "Get xattr succeeded"};
const BlockReplyUnwrap kListXattrsReplyUnwrap{listXattrsPayload, "List xattrs succeeded"};
const BlockReplyUnwrap kBlockLocationsReplyUnwrap{locationsPayload,
                                                  "Get block location succeeded"};
// Open and create log nothing on success.
const BlockReplyUnwrap kOpenReplyUnwrap{openPayload, nullptr};
const BlockReplyUnwrap kCheckProgressReplyUnwrap{progressPayload,
                                                 "Cache check progress succeeded"};
const BlockReplyUnwrap kCreateReplyUnwrap{createPayload, nullptr};

// Both constructors store method in _methodId, the id the call carries. unwrap stays null for
// plain calls and for the admin and storage calls.
BlockCallBase::BlockCallBase(std::shared_ptr<LibclientMain> main,
                             std::shared_ptr<ClientRequestBase> request, int32_t method,
                             const BlockReplyUnwrap* unwrap)
    : ClientCallBase(std::move(main), std::move(request)), unwrap_(unwrap) {
    _methodId = method;
}

BlockCallBase::BlockCallBase(std::shared_ptr<LibclientMain> main, const StringPtr& nsName,
                             const StringPtr& nsAddress, int32_t method,
                             const BlockReplyUnwrap* unwrap)
    : ClientCallBase(std::move(main), nsName, nsAddress), unwrap_(unwrap) {
    _methodId = method;
}

// Only starts the namespace RPC and returns; completion comes later through processReply or
// processError.
void BlockCallBase::execute() { rpcCall2Nss(); }

void BlockCallBase::processReply(StringPtr reply) {
    // Plain calls leave the whole reply step to the base class.
    if (!unwrap_) {
        ClientCallBase::processReply(std::move(reply));
        return;
    }
    StringPtr payload;
    // A body that does not decode ends the call with 23007 through processError; nothing reaches
    // keepPayload or the request.
    if (!unwrap_->payload(reply, &payload)) {
        processError(kBadReplyCode, std::make_shared<std::string>(kBadReplyText));
        return;
    }
    // keepPayload runs before the request gets the data and before the waiter is set, so a thread
    // woken by the wait already sees the create call's _fileletStatusData filled.
    keepPayload(payload);
    // Without a request object the payload is dropped, but the waiter is still set.
    if (_clientRequest) _clientRequest->handleDataResult(payload);
    _waiter.notify();
    // This is logged after notify, so the waiting thread may already be running when the record is
    // written.
    if (unwrap_->successText) KVLOG(99) << unwrap_->successText;
}

}  // namespace kestrun::modes::vnf
