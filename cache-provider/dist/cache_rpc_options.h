#pragma once

// The channel settings the distributed cache's RPC clients share.

#include <cstdint>

#include "rpc/channel_options.h"

// One attempt per channel call (the clients decide about retries), protocol "vaviz_std", the
// connection type of the protocol, `rpcTimeoutMs` per call; `connectTimeoutMs` < 0 keeps the
// layer's default.
rpc::ChannelOptions cacheChannelOptions(int32_t rpcTimeoutMs, const rpc::RetryPolicy* policy,
                                        int32_t connectTimeoutMs = -2);

// The process-wide RPC settings each cache client sets when it is built: at most 100 completions
// queued per completion thread before a warning.
void applyCacheRpcSettings();
