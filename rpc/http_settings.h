// Process-wide settings of the HTTP client channels. The idle time-out of pooled connections and
// the maximum body size are those of Settings (rpc/settings.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace rpc {

struct HttpSettings {
    // Bytes of a non-2xx reply body quoted in the call's error text.
    std::atomic<int64_t> max_error_length{2048};
    // Largest reply header (status line and fields) accepted.
    std::atomic<int64_t> max_header_size{64 * 1024};
    // Blocks of received bodies (1 MiB each) kept for reuse once their buffers are released, so
    // that large bodies do not fault fresh pages in for every reply. 0 returns them at once.
    std::atomic<int64_t> max_cached_body_blocks{64};
};

HttpSettings& GetHttpSettings();

}  // namespace rpc
