// Entry ids for new block-mode files, fetched from the namespace service in batches.

#include "modes/vnf/inode_id_client.h"

#include <limits>
#include <utility>

#include "backend/handle_ctx.h"
#include "client/simple_client2_nss_call.h"
#include "common/error_msg.h"
#include "common/generated/nss_next_entry_id_batch_reply_proto.h"
#include "common/generated/nss_next_entry_id_batch_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/kestrun_log_message.h"
#include "modes/vnf/lib_vnf_main.h"

namespace kestrun::modes::vnf {

namespace pt = kestrun::protocol::type;
using namespace ErrorCode;

namespace {

// Records the error in the caller's context; the caller then returns without producing output.
void fail(HandleCtx& ctx, int32_t code, const std::string& message) {
    ctx.code = code;
    ctx.message = std::make_shared<std::string>(message);
}

}  // namespace

// Signs, spaces and empty text are refused. The check before each step keeps value*10+digit within
// 2^64-1. For example, "18446744073709551615" parses, but in "18446744073709551616" the last digit
// fails: 1844674407370955161 exceeds (2^64-1-6)/10, which is 1844674407370955160.
bool InodeIdClient::parseStartId(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// nextId_ and batchEnd_ both start at 0, so the first call always fetches. For example, a batch
// starting at 1000 with 3 ids gives "1000", "1001" and "1002", and the fourth call fetches again.
void InodeIdClient::getNextEntryId(const std::shared_ptr<HandleCtx>& ctx,
                                   const std::shared_ptr<pt::RequestHeaderProto>& header,
                                   std::shared_ptr<std::string>& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (nextId_ >= batchEnd_) {
        uint64_t start = 0;
        int32_t count = 0;
        getNextBatch(ctx, header, start, count);
        // Returns before nextId_, batchEnd_ or id are touched, so the next call fetches again.
        if (ctx->code != 0) return;
        nextId_ = start;
        // A negative size counts as an empty batch: its end never wraps past the start.
        batchEnd_ = start + static_cast<uint64_t>(count > 0 ? count : 0);
    }
    const uint64_t next = nextId_;
    nextId_ = next + 1;
    id = std::make_shared<std::string>(std::to_string(next));
}

// Blocks until the service call completes, and the caller holds the mutex through that wait.
void InodeIdClient::getNextBatch(const std::shared_ptr<HandleCtx>& ctx,
                                 const std::shared_ptr<pt::RequestHeaderProto>& header,
                                 uint64_t& startId, int32_t& count) {
    KVLOG(99) << "start getNextBatch";
    if (!header) {
        fail(*ctx, kInvalidArguments, "No request header for the entry id batch");
        return;
    }
    auto message = std::make_shared<pt::NssNextEntryIdBatchRequestProto>();
    message->setRequestHeaderData(header->encode());
    auto request = std::make_shared<SimpleRequest>(message);
    auto main = root_ ? root_->getLibclientMain() : nullptr;
    auto call = std::make_shared<SimpleClient2NssCall>(main, request, kNssNextEntryIdBatch);
    call->execute();
    call->_waiter.wait();
    // An error from the call is passed on as it is, with its own code and message.
    if (request->_errorCode != 0) {
        ctx->code = request->_errorCode;
        ctx->message = request->_errorMsg;
        return;
    }
    auto reply = request->_data && !request->_data->empty()
                     ? pt::NssNextEntryIdBatchReplyProto::fromData(request->_data)
                     : nullptr;
    if (!reply) {
        fail(*ctx, kFlatbufferCorrupted, "Flatbuffer argument empty or corrupted");
        return;
    }
    const auto& text = reply->getStartId();
    uint64_t start = 0;
    if (!text || !parseStartId(*text, &start)) {
        fail(*ctx, kInvalidArguments, "Invalid startId in the entry id batch reply");
        return;
    }
    const int32_t size = reply->getCount();
    // A batch whose end wraps past 2^64 would hand out ids already given.
    if (size > 0 && start > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(size)) {
        fail(*ctx, kInvalidArguments, "Entry id batch overflows");
        return;
    }
    // Outputs are written only here, after every check has passed.
    startId = start;
    count = size;
    KVLOG(99) << "successfully getNextBatch with startId " << startId;
}

}  // namespace kestrun::modes::vnf
