/*
 * Keeps every open stream in one process-wide table keyed by id; each call looks its stream up by
 * id and then works under that stream's own mutex. StreamWrite adds the message length to the
 * outstanding count and hands a buffer appended from the message to on_message. StreamConsumed
 * subtracts acknowledged bytes and wakes writers blocked in StreamWait. StreamClose removes the
 * stream from the table, marks it closed, wakes waiters and calls on_closed.
 */
#include "rpc/stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "rpc/iobuf.h"

namespace rpc {
namespace {

struct Stream {
    StreamOptions options;
    std::mutex mutex;
    std::condition_variable room;
    // Bytes written but not yet acknowledged through StreamConsumed; compared against
    // options.max_buf_size.
    size_t outstanding = 0;
    bool closed = false;
};

class StreamTable {
  public:
    StreamId add(std::shared_ptr<Stream> stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids count up from 1 and are not handed out again after removal.
        const StreamId id = next_++;
        streams_.emplace(id, std::move(stream));
        return id;
    }
    std::shared_ptr<Stream> find(StreamId id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }
    std::shared_ptr<Stream> remove(StreamId id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streams_.find(id);
        if (it == streams_.end()) {
            return nullptr;
        }
        auto stream = std::move(it->second);
        streams_.erase(it);
        return stream;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<StreamId, std::shared_ptr<Stream>> streams_;
    StreamId next_ = 1;
};

StreamTable& table() {
    static StreamTable* t = new StreamTable();  // outlives every other static
    return *t;
}

}  // namespace

int StreamCreate(StreamId* id, const StreamOptions& options) {
    if (id == nullptr || !options.on_message) {
        return EINVAL;
    }
    auto stream = std::make_shared<Stream>();
    stream->options = options;
    *id = table().add(std::move(stream));
    return 0;
}

int StreamWrite(StreamId id, const IOBuf& message) {
    auto stream = table().find(id);
    if (!stream) {
        return EINVAL;
    }
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        if (stream->closed) {
            return EINVAL;
        }
        // The outstanding > 0 test lets one oversized message through an empty stream: with
        // max_buf_size 2 MiB and nothing outstanding, a 3 MiB write is accepted, outstanding
        // becomes 3 MiB and the next write gets EAGAIN.
        if (stream->outstanding > 0 &&
            stream->outstanding + message.length() > stream->options.max_buf_size) {
            return EAGAIN;
        }
        stream->outstanding += message.length();
    }
    // The lock is already released here, so on_message may call StreamConsumed or StreamClose on
    // this stream without deadlocking.
    IOBuf copy;
    copy.append(message);
    stream->options.on_message(id, std::move(copy));
    return 0;
}

int StreamWait(StreamId id, int64_t timeout_ms) {
    auto stream = table().find(id);
    if (!stream) {
        return EINVAL;
    }
    std::unique_lock<std::mutex> lock(stream->mutex);
    // True once closed as well, so StreamClose ends every wait, which then reports EINVAL instead
    // of 0.
    auto writable = [&] {
        return stream->closed || stream->outstanding < stream->options.max_buf_size;
    };
    if (timeout_ms < 0) {
        stream->room.wait(lock, writable);
    } else if (!stream->room.wait_for(lock, std::chrono::milliseconds(timeout_ms), writable)) {
        return ETIMEDOUT;
    }
    return stream->closed ? EINVAL : 0;
}

void StreamConsumed(StreamId id, size_t bytes) {
    auto stream = table().find(id);
    if (!stream) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        // The min keeps the unsigned count from wrapping when more bytes are acknowledged than are
        // outstanding; it stops at zero.
        stream->outstanding -= std::min(bytes, stream->outstanding);
    }
    stream->room.notify_all();
}

int StreamClose(StreamId id) {
    // Removing first makes a second StreamClose return EINVAL, so on_closed runs at most once per
    // stream.
    auto stream = table().remove(id);
    if (!stream) {
        return EINVAL;
    }
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        stream->closed = true;
    }
    stream->room.notify_all();
    if (stream->options.on_closed) {
        stream->options.on_closed(id);
    }
    return 0;
}

}  // namespace rpc
