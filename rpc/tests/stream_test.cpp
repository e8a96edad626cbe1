/*
 * Exercises the stream calls through StreamOptions whose callbacks append to a Received. In these
 * tests, by the time StreamWrite returns the message has reached on_message, and StreamClose runs
 * on_closed. max_buf_size limits the outstanding bytes: StreamWrite then returns EAGAIN, and
 * StreamWait blocks until StreamConsumed frees room, the timeout passes (ETIMEDOUT) or the stream
 * closes (EINVAL).
 */
#include "rpc/stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rpc/iobuf.h"

using namespace rpc;

namespace {

IOBuf bufOf(const std::string& text) {
    IOBuf buf;
    buf.append(text.data(), text.size());
    return buf;
}

// The callbacks capture this, so a Received must outlive every stream created from its options.
struct Received {
    std::vector<std::string> messages;
    int closed = 0;
    StreamOptions options(size_t maxBuf) {
        StreamOptions o;
        o.max_buf_size = maxBuf;
        o.on_message = [this](StreamId, IOBuf&& m) { messages.push_back(m.to_string()); };
        o.on_closed = [this](StreamId) { ++closed; };
        return o;
    }
};

}  // namespace

TEST(StreamTest, MessagesArriveInOrderAndTheWriterKeepsItsBuffer) {
    Received r;
    StreamId id = INVALID_STREAM_ID;
    ASSERT_EQ(StreamCreate(&id, r.options(1024)), 0);
    IOBuf first = bufOf("SUCCESS");
    EXPECT_EQ(StreamWrite(id, first), 0);
    EXPECT_EQ(StreamWrite(id, bufOf("FAIL")), 0);
    // Writing takes a const reference, so the caller's buffer still holds its bytes afterwards.
    EXPECT_EQ(first.to_string(), "SUCCESS");
    EXPECT_EQ(r.messages, (std::vector<std::string>{"SUCCESS", "FAIL"}));
    EXPECT_EQ(StreamClose(id), 0);
    EXPECT_EQ(r.closed, 1);
}

TEST(StreamTest, FullBufferRefusesUntilConsumed) {
    Received r;
    StreamId id = INVALID_STREAM_ID;
    ASSERT_EQ(StreamCreate(&id, r.options(8)), 0);
    // One message larger than the buffer is accepted when nothing is outstanding.
    EXPECT_EQ(StreamWrite(id, bufOf("0123456789")), 0);
    // 10 bytes are outstanding against a limit of 8, so even one more byte is refused.
    EXPECT_EQ(StreamWrite(id, bufOf("x")), EAGAIN);
    EXPECT_EQ(StreamWait(id, 20), ETIMEDOUT);

    std::thread consumer([id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Consuming all 10 outstanding bytes frees room and wakes the StreamWait below.
        StreamConsumed(id, 10);
    });
    EXPECT_EQ(StreamWait(id, 5000), 0);
    consumer.join();
    EXPECT_EQ(StreamWrite(id, bufOf("x")), 0);
    EXPECT_EQ(StreamClose(id), 0);
}

TEST(StreamTest, ClosedOrUnknownStreamsFail) {
    Received r;
    StreamId id = INVALID_STREAM_ID;
    EXPECT_EQ(StreamCreate(&id, StreamOptions()), EINVAL);  // no consumer
    ASSERT_EQ(StreamCreate(&id, r.options(1)), 0);
    // Two bytes exceed the 1-byte limit but are accepted because nothing is outstanding; the
    // stream then stays full until it is closed.
    ASSERT_EQ(StreamWrite(id, bufOf("ab")), 0);

    std::thread closer([id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        StreamClose(id);
    });
    EXPECT_EQ(StreamWait(id, 5000), EINVAL);  // a waiting writer wakes when the stream closes
    closer.join();

    EXPECT_EQ(StreamWrite(id, bufOf("c")), EINVAL);
    EXPECT_EQ(StreamWait(id, 0), EINVAL);
    EXPECT_EQ(StreamClose(id), EINVAL);
    EXPECT_EQ(StreamWrite(INVALID_STREAM_ID, bufOf("c")), EINVAL);
    // on_closed ran once, although StreamClose was called twice.
    EXPECT_EQ(r.closed, 1);
}
