// Length-delimited protocol-buffer messages (the message's byte length as a varint, then the
// message) read from an IOBuf, with strict checks: the varint takes at most 5 bytes and must fit
// 32 bits, the message must lie wholly inside the bytes given, and it must carry every required
// field. The decode limit is the message's own declared length.
#pragma once

#include <cstddef>

#include "rpc/iobuf.h"

namespace google::protobuf {
class Message;
}

namespace rpc {

// Decodes the delimited message at the front of `buf` into *msg without consuming anything.
// Returns the bytes it spans (varint and message), or -1 when it does not decode.
int ParsePbDelimitedFromIOBuf(google::protobuf::Message* msg, const IOBuf& buf);

// The same, and removes the bytes it spans from the front of *buf on success.
bool CutPbDelimited(IOBuf* buf, google::protobuf::Message* msg);

// A message's delimited length: its size plus the size of that size as a varint. Leaves the
// size cached in the message for the encoding that follows.
size_t GetDelimitedLength(const google::protobuf::Message& msg);

}  // namespace rpc
