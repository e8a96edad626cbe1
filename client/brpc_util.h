#pragma once

// The blocklet transmit frame: a blocklet's bytes and the request that describes them, travelling
// together as one byte sequence.
//
//   offset 0      P bytes   the payload (the blocklet's bytes, P may be 0)
//   offset P      L bytes   the finished StsTransmitBlockletRequest buffer (no file identifier)
//   offset P + L  6 bytes   L as six zero-padded ASCII decimal digits ("%06d"), no terminator
//
// There is no magic, version or payload length: the payload is whatever lies before the request.

#include <cstdint>
#include <memory>

#include "rpc/stream.h"

#include "common/generated/protos_fwd.h"

namespace rpc {
class IOBuf;
}
class BlockletBuffer;

class BrpcUtil {
  public:
    // Largest request the six-digit footer can describe.
    static constexpr int64_t kMaxRequestLength = 999999;

    // Appends one frame to `out`: the buffer's valid bytes, the request, the footer. 0; or -1
    // (nothing appended) when the encoded request is longer than the footer can describe.
    static int32_t generateTransmitBuf(
        const kestrun::protocol::type::StsTransmitBlockletRequestProtoPtr& request,
        const std::shared_ptr<BlockletBuffer>& blocklet, rpc::IOBuf& out);
    // The same with the payload taken from an IO buffer (which is not consumed).
    static int32_t generateTransmitBuf(
        const kestrun::protocol::type::StsTransmitBlockletRequestProtoPtr& request,
        const rpc::IOBuf& payload, rpc::IOBuf& out);

    // Splits a buffer holding exactly one frame. On success the request is decoded and verified,
    // the payload moves into a new buffer and `frame` is left empty; 0. On failure (a footer that
    // is not a length inside the frame, request bytes that do not verify) the request is emptied,
    // nothing is consumed, and -1 with the warning "Failed to parse footer from iobuf".
    static int32_t parseTransmitBuf(
        rpc::IOBuf& frame, kestrun::protocol::type::StsTransmitBlockletRequestProtoPtr& request,
        std::shared_ptr<rpc::IOBuf>& payload);

    // Writes `buf` to the stream. When the stream is full, waits up to 500 ms for room and writes
    // once more (returning that write's result); when it does not get room in time the stream is
    // closed and the result is -1.
    static int32_t streamSendBuffer(rpc::StreamId streamId, const rpc::IOBuf& buf);
    // Answers on the stream with the bare word "SUCCESS" or "FAIL"; the write's result is ignored.
    static void streamRespond(rpc::StreamId streamId, bool success);
};
