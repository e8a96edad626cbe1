/*
 * Builds and cuts vaviz_std frames held in IOBufs. Packing serializes the meta with its attachment
 * size set, checks the body size against the limits, and appends a big-endian header followed by
 * meta, message and attachment. Cutting reads the header, waits until the whole frame is buffered,
 * then splits it and parses the meta. IOBufInputStream lets protobuf parse directly from the
 * IOBuf's blocks; ParseMessageFromIOBuf uses it for the meta here and for response bodies in the
 * transport.
 */
#include "rpc/vaviz_std_frame.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstring>

#include "rpc/error_code.h"
#include "rpc/vaviz_std_meta.pb.h"

namespace rpc {
namespace {

void PutU32(char* p, uint32_t v) {
    // Most significant byte first: 0x01020304 is written as 01 02 03 04.
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

uint32_t GetU32(const char* p) {
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended into the upper
    // bits.
    auto u = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// Reads the blocks of an IOBuf as a protobuf input stream.
class IOBufInputStream : public google::protobuf::io::ZeroCopyInputStream {
  public:
    explicit IOBufInputStream(const IOBuf& buf) : buf_(buf) {}
    bool Next(const void** data, int* size) override {
        // A tail given back by BackUp is handed out again before moving on to the next block.
        if (partial_.size() > 0) {
            *data = partial_.data();
            *size = static_cast<int>(partial_.size());
            byte_count_ += *size;
            partial_ = {};
            return true;
        }
        if (index_ >= buf_.backing_block_num()) return false;
        std::string_view b = buf_.backing_block(index_++);
        *data = b.data();
        *size = static_cast<int>(b.size());
        byte_count_ += *size;
        last_ = b;
        return true;
    }
    void BackUp(int count) override {
        // Taking the tail of last_ is also right after a partial chunk was handed out, since that
        // chunk is itself a tail of last_.
        partial_ = last_.substr(last_.size() - static_cast<size_t>(count));
        byte_count_ -= count;
    }
    bool Skip(int count) override {
        const void* d;
        int s;
        while (count > 0) {
            if (!Next(&d, &s)) return false;
            // A skip that ends inside a chunk gives back the excess: skipping 10 over blocks of 4
            // and 8 takes 4, then backs up 2 of the 8.
            if (s > count) {
                BackUp(s - count);
                return true;
            }
            count -= s;
        }
        return true;
    }
    int64_t ByteCount() const override { return byte_count_; }

  private:
    const IOBuf& buf_;
    size_t index_ = 0;
    std::string_view last_;
    std::string_view partial_;
    int64_t byte_count_ = 0;
};

int AppendFrame(const std::string& meta_bytes, const IOBuf* message_buf,
                const std::string* message_str, const IOBuf& attachment, int64_t max_body_size,
                IOBuf* out) {
    // The meta carries the attachment size as an int32: a larger attachment would arrive with a
    // negative size and break the connection for every call on it.
    if (attachment.size() > static_cast<size_t>(INT32_MAX)) return kETooBig;
    // Exactly one of message_buf and message_str is non-null, chosen by the caller.
    size_t message_size = message_buf ? message_buf->size() : message_str->size();
    // Summed in 64 bits so the total cannot wrap before being compared.
    uint64_t body = meta_bytes.size() + message_size + attachment.size();
    // The body must fit both the caller's limit and the 32-bit size field of the header.
    if (body > static_cast<uint64_t>(max_body_size) || body > 0xFFFFFFFFull) return kETooBig;
    // Nothing is appended to out before this point, so a refused frame leaves it untouched.
    char header[kVavizHeaderSize];
    std::memcpy(header, "PRPC", 4);
    PutU32(header + 4, static_cast<uint32_t>(body));
    // The meta size lets the cutter find where the message begins.
    PutU32(header + 8, static_cast<uint32_t>(meta_bytes.size()));
    out->append(header, sizeof(header));
    out->append(meta_bytes);
    if (message_buf) {
        out->append(*message_buf);
    } else {
        out->append(*message_str);
    }
    out->append(attachment);
    return 0;
}

}  // namespace

int PackVavizFrame(const vaviz::RpcMeta& meta, const google::protobuf::Message* message,
                   const IOBuf& attachment, int64_t max_body_size, IOBuf* out) {
    vaviz::RpcMeta m = meta;
    // An attachment above INT32_MAX makes this cast value meaningless, but AppendFrame then
    // returns kETooBig before anything is written.
    m.set_attachment_size(static_cast<int32_t>(attachment.size()));
    std::string meta_bytes = m.SerializeAsString();
    std::string message_bytes;
    // Serializing a message with missing required fields would throw: refuse it instead.
    if (message &&
        (!message->IsInitialized() || !message->SerializePartialToString(&message_bytes))) {
        return kERequest;
    }
    return AppendFrame(meta_bytes, nullptr, &message_bytes, attachment, max_body_size, out);
}

int PackVavizFrameRaw(vaviz::RpcMeta* meta, const IOBuf& message, const IOBuf& attachment,
                      int64_t max_body_size, IOBuf* out) {
    // The caller's meta is updated in place and keeps the attachment size afterwards.
    meta->set_attachment_size(static_cast<int32_t>(attachment.size()));
    return AppendFrame(meta->SerializeAsString(), &message, nullptr, attachment, max_body_size,
                       out);
}

FrameStatus CutVavizFrame(IOBuf* source, int64_t max_body_size, vaviz::RpcMeta* meta,
                          IOBuf* message, IOBuf* attachment) {
    char header[kVavizHeaderSize];
    // Copies at most the 12 header bytes, fewer when the source is shorter.
    size_t have = source->copy_to(header, std::min(source->size(), kVavizHeaderSize));
    // A wrong magic is visible as soon as its first bytes arrive.
    if (std::memcmp(header, "PRPC", std::min<size_t>(have, 4)) != 0) return FrameStatus::kBadMagic;
    if (have < kVavizHeaderSize) return FrameStatus::kNeedMore;
    uint32_t body = GetU32(header + 4);
    uint32_t meta_size = GetU32(header + 8);
    // Decided from the header alone, so an oversized frame is refused before its body is buffered.
    if (static_cast<int64_t>(body) > max_body_size) return FrameStatus::kTooBig;
    // The meta cannot be longer than the body that contains it.
    if (meta_size > body) return FrameStatus::kBadMeta;
    if (source->size() < kVavizHeaderSize + body) return FrameStatus::kNeedMore;
    // The source is consumed only once the whole frame is there; a kBadMeta found below has
    // already removed the frame.
    source->pop_front(kVavizHeaderSize);
    IOBuf meta_buf;
    source->cutn(&meta_buf, meta_size);
    IOBuf rest;
    source->cutn(&rest, body - meta_size);
    meta->Clear();
    if (!ParseMessageFromIOBuf(meta_buf, meta)) return FrameStatus::kBadMeta;
    int64_t att = meta->attachment_size();
    // The attachment must fit in what follows the meta; whatever is left before it is the message.
    if (att < 0 || static_cast<uint64_t>(att) > rest.size()) return FrameStatus::kBadMeta;
    message->clear();
    attachment->clear();
    // Body 100 with meta 20 leaves 80; an attachment size of 30 gives a message of 50.
    rest.cutn(message, rest.size() - static_cast<size_t>(att));
    attachment->swap(rest);
    return FrameStatus::kOk;
}

bool ParseMessageFromIOBuf(const IOBuf& buf, google::protobuf::Message* msg) {
    IOBufInputStream stream(buf);
    google::protobuf::io::CodedInputStream coded(&stream);
    // The frame size is already bounded by the maximum body size.
    coded.SetTotalBytesLimit(static_cast<int>(std::min<size_t>(buf.size() + 1, INT32_MAX)));
    // Also requires the parse to have reached the end of the input rather than stopping at an
    // end-group tag.
    return msg->ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage();
}

}  // namespace rpc
