/*
 * Checks the transmit framing and stream helpers of BrpcUtil. generateTransmitBuf appends the
 * payload, then the encoded request, then a six-digit decimal footer holding the request's length.
 * parseTransmitBuf reads that footer from the end, decodes the request in front of it, and hands
 * back everything before as the body, consuming the frame. A refused frame returns -1, clears the
 * parsed request, leaves the body and frame untouched and logs a warning. The stream tests cover
 * the bare SUCCESS/FAIL reply and a send that retries once when the window is full.
 */
#include "client/brpc_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/blocklet_buffer.h"
#include "common/generated/sts_transmit_blocklet_request_proto.h"
#include "common/tests/capture_sink.h"
#include "rpc/iobuf.h"

namespace {

using kestrun::protocol::type::StsTransmitBlockletRequestProto;
using kestrun::protocol::type::StsTransmitBlockletRequestProtoPtr;
using kestrun::testing::ScopedCaptureLogger;

// Fixed field values that RoundTrip reads back after parsing; the length field is not checked
// there.
StsTransmitBlockletRequestProtoPtr makeRequest() {
    auto r = std::make_shared<StsTransmitBlockletRequestProto>();
    r->setCallId(77);
    r->setPath(std::make_shared<std::string>("/ns/dir/file"));
    r->setBlockletId(std::make_shared<std::string>("blk-9"));
    r->setOffset(4096);
    r->setLength(3);
    r->setFlushedOnRead(true);
    return r;
}

std::shared_ptr<BlockletBuffer> blocklet(const std::string& bytes) {
    // Capacity is at least 1 so the empty payload still gets an allocation, while size records the
    // real byte count, here 0.
    auto b = std::make_shared<MallocBlockletBuffer>(0, std::max<int64_t>(1, bytes.size()));
    std::memcpy(b->data, bytes.data(), bytes.size());
    b->size = static_cast<int64_t>(bytes.size());
    return b;
}

std::string footer(size_t length) {
    char buf[8];
    // Zero-padded to six digits, the form the frame's footer takes: a request of 42 bytes gives
    // "000042".
    std::snprintf(buf, sizeof(buf), "%06zu", length);
    return buf;
}

TEST(TransmitFrameTest, RoundTrip) {
    // A short, an empty and a large payload; the footer counts only request bytes, so the payload
    // length is not bound by six digits.
    for (const std::string& payload :
         {std::string("abc"), std::string(), std::string(100000, 'x')}) {
        SCOPED_TRACE("payload of " + std::to_string(payload.size()));
        auto request = makeRequest();
        // Encoding the same request separately gives the length the footer must carry.
        const size_t requestLength = request->encode()->size();
        rpc::IOBuf frame;
        ASSERT_EQ(BrpcUtil::generateTransmitBuf(request, blocklet(payload), frame), 0);
        // Payload, request and footer in that order: for "abc" and a request of N bytes the frame
        // is 3 + N + 6 bytes.
        ASSERT_EQ(frame.size(), payload.size() + requestLength + 6);
        const std::string bytes = frame.to_string();
        EXPECT_EQ(bytes.substr(bytes.size() - 6), footer(requestLength));
        EXPECT_EQ(bytes.substr(0, payload.size()), payload);

        StsTransmitBlockletRequestProtoPtr parsed;
        std::shared_ptr<rpc::IOBuf> body;
        ASSERT_EQ(BrpcUtil::parseTransmitBuf(frame, parsed, body), 0);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->getCallId(), 77);
        EXPECT_EQ(*parsed->getPath(), "/ns/dir/file");
        EXPECT_EQ(*parsed->getBlockletId(), "blk-9");
        EXPECT_EQ(parsed->getOffset(), 4096);
        EXPECT_TRUE(parsed->getFlushedOnRead());
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->to_string(), payload);
        // A successful parse takes every byte out of the frame.
        EXPECT_TRUE(frame.empty());
    }
}

TEST(TransmitFrameTest, IOBufPayloadAndRepeatedRequest) {
    auto request = makeRequest();
    rpc::IOBuf payload("payload");
    rpc::IOBuf out("front:");  // frames are appended after what is there
    ASSERT_EQ(BrpcUtil::generateTransmitBuf(request, payload, out), 0);
    // The IOBuf payload is appended without being consumed, so the same payload can frame a second
    // time.
    EXPECT_EQ(payload.to_string(), "payload");
    // Drops the six bytes of "front:" to keep one frame alone.
    const std::string first = out.to_string().substr(6);
    ASSERT_EQ(BrpcUtil::generateTransmitBuf(request, payload, out), 0);
    EXPECT_EQ(out.to_string(), "front:" + first + first);

    // Bytes in front of a frame become part of the payload.
    rpc::IOBuf one("front:" + first);
    StsTransmitBlockletRequestProtoPtr parsed;
    std::shared_ptr<rpc::IOBuf> body;
    ASSERT_EQ(BrpcUtil::parseTransmitBuf(one, parsed, body), 0);
    EXPECT_EQ(body->to_string(), "front:payload");
}

TEST(TransmitFrameTest, BadFramesAreRefusedUntouched) {
    const std::string request = *makeRequest()->encode();
    std::string corrupt = request;
    std::fill(corrupt.begin(), corrupt.begin() + 8, '\xff');
    // In order: too short for a footer; a footer of zero; a footer longer than the 94 bytes before
    // it; a non-digit footer; a negative footer; a request whose first eight bytes are
    // overwritten; a footer four bytes longer than the request, more than the bytes in front.
    const std::vector<std::string> frames = {
        "12345",
        "abc000000",
        std::string(94, 'z') + "999999",
        "abc" + request + "abcdef",
        "abc" + request + "-00004",
        "abc" + corrupt + footer(corrupt.size()),
        "abc" + request + footer(request.size() + 4),
    };
    for (const auto& bytes : frames) {
        // Traces the last six bytes, which are the footer under test.
        SCOPED_TRACE(bytes.substr(bytes.size() > 6 ? bytes.size() - 6 : 0));
        ScopedCaptureLogger capture("%L %v");
        rpc::IOBuf frame(bytes);
        // Outputs are pre-filled so the test can show that a refusal nulls the request but keeps
        // the body.
        StsTransmitBlockletRequestProtoPtr parsed = makeRequest();
        auto body = std::make_shared<rpc::IOBuf>("kept");
        EXPECT_EQ(BrpcUtil::parseTransmitBuf(frame, parsed, body), -1);
        EXPECT_EQ(parsed, nullptr);
        EXPECT_EQ(body->to_string(), "kept");
        EXPECT_EQ(frame.to_string(), bytes);
        ASSERT_FALSE(capture.lines().empty());
        // Every case, including the corrupt request, ends with the same footer warning.
        EXPECT_EQ(capture.lines().back(), "W Failed to parse footer from iobuf");
    }
}

TEST(TransmitFrameTest, RequestTooLongForTheFooter) {
    auto request = makeRequest();
    // A million-byte path pushes the encoded request past 999999 bytes, which six digits cannot
    // state, so nothing is written.
    request->setPath(std::make_shared<std::string>(1000000, 'p'));
    rpc::IOBuf out;
    EXPECT_EQ(BrpcUtil::generateTransmitBuf(request, blocklet("abc"), out), -1);
    EXPECT_TRUE(out.empty());
}

}  // namespace

namespace {

// A stream whose consumer records each message and acknowledges only on request.
struct RecordingStream {
    rpc::StreamId id = rpc::INVALID_STREAM_ID;
    std::vector<std::string> messages;
    bool closed = false;
    // max_buf_size is the flow-control window; on_message never acknowledges, so room frees only
    // when the test calls StreamConsumed.
    explicit RecordingStream(size_t maxBuf) {
        rpc::StreamOptions options;
        options.max_buf_size = maxBuf;
        options.on_message = [this](rpc::StreamId, rpc::IOBuf&& m) {
            messages.push_back(m.to_string());
        };
        options.on_closed = [this](rpc::StreamId) { closed = true; };
        EXPECT_EQ(rpc::StreamCreate(&id, options), 0);
    }
    // Closing on destruction ends the stream even when a test fails early.
    ~RecordingStream() { rpc::StreamClose(id); }
};

rpc::IOBuf bufOf(const std::string& text) {
    rpc::IOBuf buf;
    buf.append(text.data(), text.size());
    return buf;
}

}  // namespace

TEST(TransmitStreamTest, RespondSendsTheBareWord) {
    RecordingStream stream(1024);
    // Each reply arrives as its own message, in call order.
    BrpcUtil::streamRespond(stream.id, true);
    BrpcUtil::streamRespond(stream.id, false);
    EXPECT_EQ(stream.messages, (std::vector<std::string>{"SUCCESS", "FAIL"}));
}

TEST(TransmitStreamTest, SendRetriesOnceAfterRoomAndClosesWhenNoneComes) {
    ScopedCaptureLogger capture("%L %v");
    // With a window of 4 bytes the first 4-byte send fills it exactly and logs a single start
    // line.
    RecordingStream stream(4);
    EXPECT_EQ(BrpcUtil::streamSendBuffer(stream.id, bufOf("abcd")), 0);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0],
              "I Start sending to stream " + std::to_string(stream.id) + ", buffer size 4");

    // Room comes back while the sender waits: the second write goes through.
    std::thread consumer([&stream] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Acknowledging all 4 bytes after 50 ms frees the window while the second send is waiting.
        rpc::StreamConsumed(stream.id, 4);
    });
    EXPECT_EQ(BrpcUtil::streamSendBuffer(stream.id, bufOf("efgh")), 0);
    consumer.join();
    EXPECT_EQ(stream.messages, (std::vector<std::string>{"abcd", "efgh"}));
    // The third captured line is the EAGAIN the second send first hit before its retry went
    // through.
    EXPECT_EQ(capture.lines()[2], "I Error sending to stream " + std::to_string(stream.id) + ", " +
                                      std::to_string(EAGAIN));

    // No room within the wait: the stream is closed and the caller sees -1.
    EXPECT_EQ(BrpcUtil::streamSendBuffer(stream.id, bufOf("ijkl")), -1);
    EXPECT_TRUE(stream.closed);
    EXPECT_EQ(stream.messages.size(), 2u);
}
