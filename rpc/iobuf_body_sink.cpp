#include "rpc/iobuf_body_sink.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "rpc/http_settings.h"

namespace rpc {
namespace {

// Full-size blocks given back by released buffers, handed out again before new memory.
class BlockCache {
  public:
    static BlockCache& Instance() {
        static BlockCache* cache = new BlockCache;  // outlives buffers freed at exit
        return *cache;
    }
    char* Get() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                char* b = free_.back();
                free_.pop_back();
                return b;
            }
        }
        char* b = static_cast<char*>(std::malloc(IOBufBodySink::kBlockSize));
        if (!b) throw std::bad_alloc();
        return b;
    }
    static void Put(void* block) {
        BlockCache& c = Instance();
        const int64_t max = GetHttpSettings().max_cached_body_blocks.load();
        {
            std::lock_guard<std::mutex> lock(c.mutex_);
            if (static_cast<int64_t>(c.free_.size()) < max) {
                c.free_.push_back(static_cast<char*>(block));
                return;
            }
        }
        std::free(block);
    }

  private:
    std::mutex mutex_;
    std::vector<char*> free_;
};

}  // namespace

size_t IOBufBodySink::ReadFrom(HttpSocket& socket, size_t max, boost::system::error_code& ec) {
    // Fill one block of up to kBlockSize bytes (never more than the body still owes), then hand
    // it to the IOBuf whole. A short read keeps filling the same block.
    const size_t cap = std::min(max, kBlockSize);
    // A body of about one block arrives with its first bytes already taken along with the
    // header, so it asks for a little less than a block: it still gets a recycled block.
    // Allocating it fresh would fault in new pages on every reply and give them back on release.
    const bool pooled = cap >= kPooledMinimum;
    char* block = pooled ? BlockCache::Instance().Get() : static_cast<char*>(std::malloc(cap));
    if (!block) throw std::bad_alloc();
    size_t filled = 0;
    while (filled < cap) {
        iovec iov{block + filled, cap - filled};
        size_t n = socket.ReadV(&iov, 1, ec);
        if (n == 0) break;
        filled += n;
    }
    if (filled == 0) {
        pooled ? BlockCache::Put(block) : std::free(block);
        return 0;
    }
    // Bytes already read count even when the stream failed after them; the caller sees the
    // error on its next read.
    if (filled < cap && ec) ec = {};
    if (pooled) {
        out_->append_user_data(block, filled, &BlockCache::Put);
    } else {
        out_->append_user_data(block, filled, [](void* p) { std::free(p); });
    }
    return filled;
}

}  // namespace rpc
