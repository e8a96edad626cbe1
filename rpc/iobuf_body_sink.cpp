#include "rpc/iobuf_body_sink.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace rpc {

size_t IOBufBodySink::ReadFrom(HttpSocket& socket, size_t max, boost::system::error_code& ec) {
    // Fill one block of up to kBlockSize bytes (never more than the body still owes), then hand
    // it to the IOBuf whole. A short read keeps filling the same block.
    const size_t cap = std::min(max, kBlockSize);
    char* block = static_cast<char*>(std::malloc(cap));
    if (!block) throw std::bad_alloc();
    size_t filled = 0;
    while (filled < cap) {
        iovec iov{block + filled, cap - filled};
        size_t n = socket.ReadV(&iov, 1, ec);
        if (n == 0) break;
        filled += n;
    }
    if (filled == 0) {
        std::free(block);
        return 0;
    }
    // Bytes already read count even when the stream failed after them; the caller sees the
    // error on its next read.
    if (filled < cap && ec) ec = {};
    out_->append_user_data(block, filled, [](void* p) { std::free(p); });
    return filled;
}

}  // namespace rpc
