/*
 * Builds and splits blocklet transmit frames and wraps stream writes. Both generateTransmitBuf
 * overloads funnel into appendRequest, which appends the payload, then the encoded request, then a
 * six-digit length footer. parseTransmitBuf works from the end: it reads the footer, decodes the
 * request lying directly before it, and treats everything earlier as the payload. streamSendBuffer
 * and streamRespond are thin wrappers over the rpc stream calls that carry frames and their
 * answers.
 */
#include "client/brpc_util.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/blocklet_buffer.h"
#include "common/generated/sts_transmit_blocklet_request_proto.h"
#include "common/kestrun_log_message.h"
#include "rpc/iobuf.h"

using kestrun::protocol::type::StsTransmitBlockletRequestProto;
using kestrun::protocol::type::StsTransmitBlockletRequestProtoPtr;

namespace {

// Six ASCII digits, which is why BrpcUtil::kMaxRequestLength is 999999.
constexpr size_t kFooterLength = 6;
constexpr int64_t kStreamWaitMs = 500;

// Appends the request and its footer; false when the request is too long for the footer.
bool appendRequest(const StsTransmitBlockletRequestProtoPtr& request, rpc::IOBuf& out,
                   const void* payload, size_t payloadLength, const rpc::IOBuf* payloadBuf) {
    const auto& encoded = request->encode();
    const size_t length = encoded ? encoded->size() : 0;
    // The length is checked before anything is appended, so `out` is unchanged when the request is
    // refused.
    if (length > static_cast<size_t>(BrpcUtil::kMaxRequestLength)) {
        KLOG(WARNING) << "Transmit request of " << length
                      << " bytes is too long for the frame footer";
        return false;
    }
    // The payload goes first, so the receiver finds it as everything before the request.
    if (payloadBuf != nullptr) {
        out.append(*payloadBuf);
    } else if (payloadLength > 0) {
        out.append(payload, payloadLength);
    }
    if (length > 0) {
        out.append(encoded->data(), length);
    }
    char footer[kFooterLength + 1];
    // snprintf needs room for its terminator, hence the seventh byte; only six are appended. A
    // 1234-byte request gives "001234".
    std::snprintf(footer, sizeof(footer), "%06d", static_cast<int>(length));
    out.append(footer, kFooterLength);
    return true;
}

}  // namespace

int32_t BrpcUtil::generateTransmitBuf(const StsTransmitBlockletRequestProtoPtr& request,
                                      const std::shared_ptr<BlockletBuffer>& blocklet,
                                      rpc::IOBuf& out) {
    // A null or empty blocklet yields a frame holding only the request and the footer.
    const size_t n = blocklet && blocklet->size > 0 ? static_cast<size_t>(blocklet->size) : 0;
    return appendRequest(request, out, n > 0 ? blocklet->data : nullptr, n, nullptr) ? 0 : -1;
}

int32_t BrpcUtil::generateTransmitBuf(const StsTransmitBlockletRequestProtoPtr& request,
                                      const rpc::IOBuf& payload, rpc::IOBuf& out) {
    return appendRequest(request, out, nullptr, 0, &payload) ? 0 : -1;
}

int32_t BrpcUtil::parseTransmitBuf(rpc::IOBuf& frame, StsTransmitBlockletRequestProtoPtr& request,
                                   std::shared_ptr<rpc::IOBuf>& payload) {
    const size_t total = frame.size();
    StsTransmitBlockletRequestProtoPtr decoded;
    size_t requestLength = 0;
    if (total >= kFooterLength) {
        char footer[kFooterLength + 1] = {};
        frame.copy_to(footer, kFooterLength, total - kFooterLength);
        // strtol stops at the first non-digit, so a damaged footer gives 0 or a partial number,
        // and the check below rejects 0 and lengths that overrun the frame.
        const auto length = static_cast<int32_t>(std::strtol(footer, nullptr, 10));
        // The request must lie inside the frame, before the footer.
        if (length > 0 && static_cast<size_t>(length) <= total - kFooterLength) {
            requestLength = static_cast<size_t>(length);
            auto bytes = std::make_shared<std::string>();
            // The request ends where the footer begins: for a 1000-byte frame with L = 100, the
            // footer is bytes 994..999 and the request is copied from byte 894.
            frame.copy_to(bytes.get(), requestLength, total - kFooterLength - requestLength);
            auto proto = std::make_shared<StsTransmitBlockletRequestProto>();
            if (proto->decode(bytes)) {
                decoded = proto;
            }
        }
    }
    // Nothing has been removed from the frame yet, so on failure it is left intact.
    if (!decoded) {
        request.reset();
        KLOG(WARNING) << "Failed to parse footer from iobuf";
        return -1;
    }
    request = decoded;
    // Dropping the request and footer from the back leaves only the payload, which is then cut
    // whole into the new buffer, emptying `frame`.
    frame.pop_back(requestLength + kFooterLength);
    payload = std::make_shared<rpc::IOBuf>();
    frame.cutn(payload.get(), frame.size());
    return 0;
}

int32_t BrpcUtil::streamSendBuffer(rpc::StreamId streamId, const rpc::IOBuf& buf) {
    KLOG(INFO) << "Start sending to stream " << streamId << ", buffer size " << buf.size();
    // Any nonzero write result gets exactly one retry, after waiting for the stream.
    int rc = rpc::StreamWrite(streamId, buf);
    if (rc == 0) {
        return 0;
    }
    KLOG(INFO) << "Error sending to stream " << streamId << ", " << rc;
    if (rpc::StreamWait(streamId, kStreamWaitMs) != 0) {
        rpc::StreamClose(streamId);
        return -1;
    }
    return rpc::StreamWrite(streamId, buf);
}

void BrpcUtil::streamRespond(rpc::StreamId streamId, bool success) {
    static constexpr char kSuccess[] = "SUCCESS";
    static constexpr char kFail[] = "FAIL";
    rpc::IOBuf word;
    if (success) {
        // The sizeof minus one drops the string terminator, so only the bare word is sent.
        word.append(kSuccess, sizeof(kSuccess) - 1);
    } else {
        word.append(kFail, sizeof(kFail) - 1);
    }
    (void)rpc::StreamWrite(streamId, word);
}
