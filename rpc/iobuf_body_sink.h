// A reply body sink that keeps the body as an IOBuf. Bytes of a body of declared length are read
// from the socket straight into large blocks that the IOBuf then owns, so the body is copied once,
// from the kernel.
#pragma once

#include <cstdint>

#include "rpc/http_exchange.h"
#include "rpc/iobuf.h"

namespace rpc {

class IOBufBodySink : public HttpBodySink {
  public:
    explicit IOBufBodySink(IOBuf* out) : out_(out) {}
    void Append(const char* data, size_t n) override { out_->append(data, n); }
    size_t ReadFrom(HttpSocket& socket, size_t max, boost::system::error_code& ec) override;

    // Largest block filled by ReadFrom.
    static constexpr size_t kBlockSize = 1024 * 1024;
    // Fills of at least this many bytes use a recycled block of kBlockSize.
    static constexpr size_t kPooledMinimum = kBlockSize / 2;

  private:
    IOBuf* out_;
};

}  // namespace rpc
