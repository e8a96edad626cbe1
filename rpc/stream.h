// Message streams of the RPC layer: an ordered, flow-controlled sequence of messages from a writer
// to a consumer. A stream is opened with a consumer that receives each written message; bytes that
// the consumer has not yet acknowledged count against the stream's buffer, and a write that would
// go past it fails with EAGAIN until the consumer catches up (StreamWait waits for that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace rpc {

class IOBuf;

using StreamId = uint64_t;
constexpr StreamId INVALID_STREAM_ID = static_cast<StreamId>(-1);

struct StreamOptions {
    // Unacknowledged bytes a stream holds before writes fail with EAGAIN. A single message larger
    // than this is still accepted when nothing is outstanding.
    size_t max_buf_size = 2 * 1024 * 1024;
    // Receives every written message, in order, on the writer's thread. The consumer acknowledges
    // the bytes it has finished with through StreamConsumed.
    std::function<void(StreamId, IOBuf&&)> on_message;
    // Called once when the stream closes.
    std::function<void(StreamId)> on_closed;
};

// Opens a stream; 0 and the new id in `*id`, or EINVAL without a consumer.
int StreamCreate(StreamId* id, const StreamOptions& options);

// Hands `message` to the stream's consumer. 0 on success; EAGAIN when the stream's buffer is full;
// EINVAL when the stream does not exist or was closed. The message is copied by reference (its
// blocks are shared), so the caller keeps its buffer.
int StreamWrite(StreamId id, const IOBuf& message);

// Waits until the stream can take more data or `timeout_ms` milliseconds have passed (a negative
// time-out waits without limit). 0 when writable; ETIMEDOUT; EINVAL when the stream does not exist
// or was closed.
int StreamWait(StreamId id, int64_t timeout_ms);

// Acknowledges `bytes` of the stream's outstanding data, waking writers waiting for room.
void StreamConsumed(StreamId id, size_t bytes);

// Closes the stream: later writes and waits fail with EINVAL and waiting writers wake. 0, or EINVAL
// when the stream does not exist.
int StreamClose(StreamId id);

}  // namespace rpc
