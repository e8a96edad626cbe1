/*
 * Reads and sizes varint-prefixed protobuf messages in IOBufs. ReadVarint32 peeks the prefix,
 * ParsePbDelimitedFromIOBuf checks it against the buffer and decodes just that span, and
 * CutPbDelimited drops the span only after a successful decode, so a failure leaves the buffer as
 * it was. GetDelimitedLength gives the same prefix-plus-body size on the encoding side.
 */
#include "rpc/hadoop/pb_delimited.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <climits>
#include <cstdint>

#include "rpc/vaviz_std_frame.h"

namespace rpc {
namespace {

// Reads a varint of at most 5 bytes that fits 32 bits. Returns its byte count, 0 when malformed
// or cut short.
size_t ReadVarint32(const IOBuf& buf, uint32_t* value) {
    unsigned char bytes[5];
    size_t n = buf.copy_to(bytes, sizeof(bytes));
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        // Example: ff ff ff ff 1f fails here, since 0x1f needs more than the 4 bits left; a 5th
        // byte with its continuation bit set is above 0x0F too.
        if (i == 4 && bytes[i] > 0x0F) return 0;  // overflows 32 bits or runs past 5 bytes
        v |= static_cast<uint32_t>(bytes[i] & 0x7F) << (7 * i);
        if ((bytes[i] & 0x80) == 0) {
            *value = v;
            return i + 1;
        }
    }
    // Reached when every byte read has its continuation bit set, for example 80 80.
    return 0;
}

}  // namespace

int ParsePbDelimitedFromIOBuf(google::protobuf::Message* msg, const IOBuf& buf) {
    uint32_t len = 0;
    size_t head = ReadVarint32(buf, &len);
    if (head == 0) return -1;
    // head never exceeds buf.size(), so the subtraction cannot wrap. Example: 05 18 02 declares 5
    // bytes but only 2 follow, giving -1. The INT_MAX bound keeps head + len representable as the
    // int result.
    if (len > buf.size() - head || len > static_cast<uint32_t>(INT_MAX) - head) return -1;
    IOBuf body;
    buf.append_to(&body, len, head);
    // Cleared first, so no field of an earlier decode survives into this one.
    msg->Clear();
    if (!ParseMessageFromIOBuf(body, msg)) return -1;
    return static_cast<int>(head + len);
}

bool CutPbDelimited(IOBuf* buf, google::protobuf::Message* msg) {
    int n = ParsePbDelimitedFromIOBuf(msg, *buf);
    if (n < 0) return false;
    buf->pop_front(static_cast<size_t>(n));
    return true;
}

size_t GetDelimitedLength(const google::protobuf::Message& msg) {
    size_t size = msg.ByteSizeLong();
    // Example: a 200-byte message needs a 2-byte varint, giving 202.
    return size +
           google::protobuf::io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(size));
}

}  // namespace rpc
