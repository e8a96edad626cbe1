// Packing and cutting frames of the "vaviz_std" protocol:
//
//   "PRPC" | body size (u32 BE) | meta size (u32 BE) | meta | message | attachment
//
// The body size counts everything after the 12-byte header; the attachment is the last
// meta.attachment_size bytes of the body, the message is what lies between meta and attachment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rpc/iobuf.h"

namespace google::protobuf {
class Message;
}

namespace rpc {

namespace vaviz {
class RpcMeta;
}

constexpr size_t kVavizHeaderSize = 12;

// Appends one frame to *out. Returns 0, kETooBig when the body would exceed max_body_size, or
// kERequest when the message lacks required fields (nothing is appended then).
int PackVavizFrame(const vaviz::RpcMeta& meta, const google::protobuf::Message* message,
                   const IOBuf& attachment, int64_t max_body_size, IOBuf* out);
// Same with a message already serialized.
int PackVavizFrameRaw(vaviz::RpcMeta* meta, const IOBuf& message, const IOBuf& attachment,
                      int64_t max_body_size, IOBuf* out);

enum class FrameStatus {
    kOk,        // one frame cut from the source
    kNeedMore,  // the source holds no whole frame yet
    kBadMagic,  // the source does not start with "PRPC"
    kTooBig,    // the header declares a body above the maximum
    kBadMeta,   // meta size or attachment size inconsistent, or meta unparseable
};

// Cuts the first frame from *source. The header alone decides kTooBig, before the body arrives.
FrameStatus CutVavizFrame(IOBuf* source, int64_t max_body_size, vaviz::RpcMeta* meta,
                          IOBuf* message, IOBuf* attachment);

// Parses a message from the bytes of an IOBuf without joining them first.
bool ParseMessageFromIOBuf(const IOBuf& buf, google::protobuf::Message* msg);

}  // namespace rpc
