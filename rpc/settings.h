// Process-wide settings of the RPC layer. Each may be changed at any time; a new value applies to
// frames, connections and calls that start afterwards.
#pragma once

#include <atomic>
#include <cstdint>

namespace rpc {

struct Settings {
    // Largest frame body accepted or sent. Larger frames are refused before anything of their
    // size is allocated.
    std::atomic<int64_t> max_body_size{64 * 1024 * 1024};
    // Bytes that may wait unwritten on one connection; a call beyond this fails as overcrowded.
    std::atomic<int64_t> socket_max_unwritten_bytes{64 * 1024 * 1024};
    // Threads that run completions of asynchronous calls and server methods. Read when the pool
    // starts (on first use).
    std::atomic<int32_t> completion_threads{8};
    // Completions queued per completion thread before a warning is logged (the queue keeps
    // growing; nothing is dropped).
    std::atomic<int32_t> max_pending_per_completion_thread{100};
    // Threads that run the network event loop. Read when the loop starts (on first use).
    std::atomic<int32_t> io_threads{2};
    // Seconds between health checks of an ActiveStandbyChannel's sub channels that could not be
    // used; read when a sub channel is added.
    std::atomic<int32_t> ha_channel_check_interval{1};
    // Seconds an idle pooled client connection is kept open; 0 or less keeps it forever.
    std::atomic<int32_t> idle_timeout_s{10};
};

Settings& GetSettings();

}  // namespace rpc
