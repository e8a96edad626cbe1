/*
 * Builds the channel options the cache RPC clients share, with a single attempt per call and the
 * caller's retry policy, and sets the process-wide pending-completion limit.
 */
#include "cache-provider/dist/cache_rpc_options.h"

#include "rpc/settings.h"

rpc::ChannelOptions cacheChannelOptions(int32_t rpcTimeoutMs, const rpc::RetryPolicy* policy,
                                        int32_t connectTimeoutMs) {
    rpc::ChannelOptions options;
    options.protocol = "vaviz_std";
    options.connection_type = "";
    options.timeout_ms = rpcTimeoutMs;
    options.max_retry = 0;
    options.retry_policy = policy;
    // The default of -2 keeps the layer's connect time-out; -1 and anything above it are set as
    // given.
    if (connectTimeoutMs >= -1) {
        options.connect_timeout_ms = connectTimeoutMs;
    }
    return options;
}

void applyCacheRpcSettings() { rpc::GetSettings().max_pending_per_completion_thread = 100; }
