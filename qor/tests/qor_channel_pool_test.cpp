#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qor/qor_brpc_http_client.h"
#include "rpc/channel_options.h"
#include "rpc/host_resolver.h"
#include "rpc/selective_channel.h"

namespace {

// A channel whose host does not resolve fails at once, and its name is not looked up again
// while the failure is held: every request of that time fails without another lookup.
TEST(QorChannelPoolTest, UnresolvableHostFailsAtOnceAndIsHeld) {
    QorBrpcChannelPool pool;
    rpc::ChannelOptions options;
    options.protocol = "http";
    options.connect_timeout_ms = 200;
    options.timeout_ms = 500;
    const std::string url = "http://kestrun-pool-test.invalid:80";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.getChannel(url, &options), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    rpc::ScopedLoopbackHostsForTesting loopback({"kestrun-pool-test.invalid"});
    // The name would resolve now, but the failure is still held.
    EXPECT_EQ(pool.getChannel(url, &options), nullptr);
    pool.setFailedBuildHoldMs(0);
    EXPECT_NE(pool.getChannel(url, &options), nullptr);
}

}  // namespace
