/*
 * Implements the transmit stream of cacheTransmitCall. The constructor draws the call's random id,
 * sets method 3 and, when a stream client and node address exist, opens the transfer context once.
 * transmitBlocklet and close each record their phase and then hand one RPC to the stream client: a
 * framed piece or an encoded close request. A failure found before the RPC starts ends it through
 * processError, just as a failure reported by the client does. processReply keeps the reply's
 * partition placements, and the phase only chooses the log text.
 */
#include "cache-provider/dist/call/cache_transmit_call.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cache-provider/dist/call/cache_ns_calls.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "client/blocklet_buffer.h"
#include "client/blocklet_cache_io.h"
#include "client/brpc_util.h"
#include "common/error_msg.h"
#include "common/generated/blocklet_partition_infos_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/generated/sts_close_transmit_request_proto.h"
#include "common/generated/sts_transmit_blocklet_request_proto.h"
#include "common/inode_info.h"
#include "common/kestrun_log_message.h"
#include "common/kestrun_time.h"
#include "rpc/iobuf.h"

namespace pt = kestrun::protocol::type;

namespace {

// Null-safe text for log records only.
const char* textOf(const StringPtr& s) { return s ? s->c_str() : "<null>"; }

}  // namespace

cacheTransmitCall::cacheTransmitCall(std::shared_ptr<DistCacheConnector> connector,
                                     std::shared_ptr<WriteCacheContext> ctx, StringPtr address)
    : CacheCallBase(std::move(connector)),
      inode(ctx ? ctx->inode : nullptr),
      nodeAddress(std::move(address)),
      context(std::move(ctx)) {
    // The id is set as the call id of every transmit request and appears in each log record of
    // this stream.
    _requestId = thread_safe_rand_uint64();
    _method = 3;
    // transferContext stays null without a stream client or address; transmitBlocklet and close
    // then fail with kInternalServerError instead of sending.
    if (_connector && _connector->getStreamClient() && nodeAddress) {
        transferContext = _connector->getStreamClient()->initContext(nodeAddress);
    }
}

// The index is the decimal number after the id's last '-'; with no dash, or no digits after it,
// strtoll gives 0. Example: id "x-3", offset 100 gives 3 x 8388608 + 100 = 25165924. Index 512 at
// offset 0 gives 4294967296, which is flagged as narrowed and whose low 32 bits are 0.
int32_t cacheTransmitCall::wireOffset(const StringPtr& blockletId, int64_t offsetInBlocklet,
                                      bool* narrowed) {
    int64_t index = 0;
    if (blockletId) {
        const auto dash = blockletId->rfind('-');
        if (dash != std::string::npos) index = std::strtoll(blockletId->c_str() + dash + 1, nullptr, 10);
    }
    const uint64_t fileOffset =
        static_cast<uint64_t>(index) * kBlockletBytes + static_cast<uint64_t>(offsetInBlocklet);
    if (narrowed) *narrowed = fileOffset > static_cast<uint64_t>(INT32_MAX);
    return static_cast<int32_t>(static_cast<uint32_t>(fileOffset));
}

// Rejects a piece without a buffer, a negative length, missing bytes for a non-empty piece, and a
// length past the buffer's capacity or past one blocklet. A zero-length piece with null data is
// accepted, and a rejected piece leaves `out` untouched.
bool cacheTransmitCall::prepareTransmitRequest(rpc::IOBuf& out) {
    const auto& piece = currentRequest;
    if (!piece || !piece->buffer || piece->length < 0 ||
        (piece->length > 0 && !piece->buffer->data) ||
        piece->length > piece->buffer->capacity || piece->length > kBlockletBytes) {
        return false;
    }
    auto request = std::make_shared<pt::StsTransmitBlockletRequestProto>();
    request->setRequestHeaderData(cacheHeaderBytes(context ? context->requestHeader : nullptr));
    request->setCallId(static_cast<int64_t>(_requestId));
    if (inode && inode->fileName) request->setPath(inode->fileName);
    if (piece->blockletId) request->setBlockletId(piece->blockletId);
    bool narrowed = false;
    request->setOffset(wireOffset(piece->blockletId, piece->offset, &narrowed));
    // narrowWarned_ limits the warning to the first narrowed piece of this call.
    if (narrowed && !narrowWarned_) {
        narrowWarned_ = true;
        KLOG(WARNING) << "Transmit stream of " << textOf(inode ? inode->fileName : nullptr)
                      << ", call id " << _requestId
                      << ": offsets of 2 GiB and more are sent as their low 32 bits";
    }
    // The narrowing is lossless because the length was checked to be at most 8 MiB.
    request->setLength(static_cast<int32_t>(piece->length));
    if (context) request->setAttrInt7(context->kind);
    request->setFlushedOnRead(piece->flushedOnRead);
    request->setMemoryCache(context && context->memoryCache);
    rpc::IOBuf payload;
    if (piece->length > 0) payload.append(piece->buffer->data, static_cast<size_t>(piece->length));
    // Framing counts as successful only when generateTransmitBuf returns 0.
    return BrpcUtil::generateTransmitBuf(request, payload, out) == 0;
}

StringPtr cacheTransmitCall::prepareCloseRequest() {
    pt::StsCloseTransmitRequestProto request;
    request.setRequestHeaderData(cacheHeaderBytes(context ? context->requestHeader : nullptr));
    return request.encode();
}

// currentRequest and phase are set before any failure can occur, so processError logs this piece
// as a transmit failure.
void cacheTransmitCall::transmitBlocklet(const std::shared_ptr<CacheWriteRequest>& request) {
    currentRequest = request;
    phase = 1;
    try {
        if (!_connector || !_connector->getStreamClient() || !transferContext) {
            throw std::runtime_error("Failed to initialize channel");
        }
        rpc::IOBuf frame;
        // A piece that cannot be framed ends with kInvalidArguments, and no RPC is sent.
        if (!prepareTransmitRequest(frame)) {
            KLOG(ERROR) << "Failed to frame blocklet "
                        << textOf(request ? request->blockletId : nullptr) << " for transmit";
            processError(ErrorCode::kInvalidArguments,
                         std::make_shared<std::string>("Failed to frame blocklet for transmit"));
            return;
        }
        // shared_from_this needs the call to be owned by a shared_ptr; otherwise its
        // std::bad_weak_ptr falls into the catch-all below.
        auto self = std::static_pointer_cast<cacheTransmitCall>(shared_from_this());
        _connector->getStreamClient()->transmit(self, std::move(frame), transferContext);
    } catch (const std::runtime_error&) {
        KLOG(ERROR) << "Failed to transmit due to RPC failure";
        processError(ErrorCode::kInternalServerError,
                     std::make_shared<std::string>("Failed to transmit due to RPC failure"));
    } catch (...) {
        KLOG(ERROR) << "Failed to transmit due to unknown exception";
        processError(ErrorCode::kInternalServerError,
                     std::make_shared<std::string>("Failed to transmit due to unknown exception"));
    }
}

// Phase 2 makes a later reply or error log as the close of the stream.
void cacheTransmitCall::close() {
    KVLOG(99) << "Close transmit stream for " << textOf(inode ? inode->fileName : nullptr)
              << ", call id " << _requestId;
    phase = 2;
    try {
        if (!_connector || !_connector->getStreamClient() || !transferContext) {
            throw std::runtime_error("Failed to initialize channel");
        }
        auto self = std::static_pointer_cast<cacheTransmitCall>(shared_from_this());
        _connector->getStreamClient()->closeTransmit(self, prepareCloseRequest(), transferContext);
    } catch (const std::runtime_error&) {
        KLOG(ERROR) << "Failed to close transmit due to RPC failure";
        processError(ErrorCode::kInternalServerError,
                     std::make_shared<std::string>("Failed to close transmit due to RPC failure"));
    } catch (...) {
        KLOG(ERROR) << "Failed to close transmit due to unknown exception";
        processError(ErrorCode::kInternalServerError,
                     std::make_shared<std::string>(
                         "Failed to close transmit due to unknown exception"));
    }
}

void cacheTransmitCall::processReply(StringPtr reply) {
    if (phase == 1) {
        KVLOG(99) << "Successfully transmit blocklet "
                  << textOf(currentRequest ? currentRequest->blockletId : nullptr) << ", call id "
                  << _requestId;
    } else {
        KVLOG(99) << "Successfully close transmit stream, call id " << _requestId;
    }
    // A null or empty reply resets partitionInfos, so it only ever holds the placements of the
    // latest reply.
    partitionInfos = reply && !reply->empty() ? pt::BlockletPartitionInfosProto::fromData(reply)
                                              : nullptr;
    CacheCallBase::processReply(std::move(reply));
}

void cacheTransmitCall::processError(int32_t code, StringPtr message) {
    if (phase == 1) {
        KLOG(WARNING) << "Failed to transmit blocklet "
                      << textOf(currentRequest ? currentRequest->blockletId : nullptr)
                      << ", call id " << _requestId << ", error " << textOf(message);
    } else {
        KLOG(WARNING) << "Failed to close transmit stream, call id " << _requestId << ", error "
                      << textOf(message);
    }
    CacheCallBase::processError(code, std::move(message));
}
