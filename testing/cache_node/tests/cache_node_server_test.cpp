// The cache-node-server program as a child process: start, port, stop on SIGTERM, and a restart
// on the same data directory after SIGKILL.

#include <gtest/gtest.h>
#include <signal.h>

#include "common/generated/sts_connect_reply_proto.h"
#include "common/generated/sts_connect_request_proto.h"
#include "common/generated/sts_download_blocklet_request_proto.h"
#include "common/generated/sts_close_transmit_request_proto.h"
#include "common/generated/blocklet_partition_infos_proto.h"
#include "testing/cache_node/cache_node_process.h"
#include "testing/cache_node/tests/cache_node_client.h"
#include "testing/cache_node/tests/cache_test_dir.h"
#include "testing/test_paths.h"

namespace kestrun::testing {
namespace {

using namespace cachetest;

// Both processes of a restart test get the same `dir`, so they share one data directory.
CacheNodeProcessOptions programOptions(const CacheTestDir& dir) {
    CacheNodeProcessOptions o;
    o.program = kestrun_test::TestPaths::inBuild("testing/cache_node/cache-node-server");
    o.dataDir = dir / "data";
    o.stderrFile = dir / "stderr";
    return o;
}

int64_t startTimeOf(NodeClient& c) {
    auto r = c.storage(1001, headerOnly<pt::StsConnectRequestProto>());
    // A failed call or an undecodable reply yields -1, which fails the callers' start-time checks.
    auto reply = r.code == 0 ? pt::StsConnectReplyProto::fromData(S(r.body)) : nullptr;
    return reply ? reply->getStartTime() : -1;
}

std::string download(NodeClient& c, const std::string& id) {
    pt::StsDownloadBlockletRequestProto r;
    r.setRequestHeaderData(header());
    r.setBlockletId(S(id));
    // Only the body is returned; a failed download shows up as a mismatch against the expected
    // bytes.
    return c.transfer(5, *r.encode(), 1).body;
}

TEST(CacheNodeServerTest, StartsOnAFreePortAndStopsOnSigterm) {
    CacheTestDir dir;
    CacheNodeProcess p(programOptions(dir));
    ASSERT_TRUE(p.start());
    EXPECT_GT(p.port(), 0);
    NodeClient c;
    ASSERT_TRUE(c.connect(p.address()));
    EXPECT_GT(startTimeOf(c), 0);
    const pid_t pid = p.pid();
    EXPECT_EQ(p.terminate(), 0);
    // Signal 0 only tests whether the pid exists; it fails once the child has been reaped.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

TEST(CacheNodeServerTest, RestartAfterSigkillServesTheRegisteredBlockletsWithALaterStartTime) {
    CacheTestDir dir;
    const std::string bytes = pattern(250000, 21);
    int64_t firstStart = 0;
    {
        CacheNodeProcess p(programOptions(dir));
        ASSERT_TRUE(p.start());
        NodeClient c;
        ASSERT_TRUE(c.connect(p.address()));
        firstStart = startTimeOf(c);
        // Two pieces of "r-0" on call id 3: index 0 puts them at offsets 0 and 100000, the second
        // carrying the remaining 150000 bytes. The close below uses the same call id and registers
        // the container.
        ASSERT_EQ(c.transfer(3, transmitFrame("r-0", 0, bytes.substr(0, 100000), false), 3).code, 0);
        ASSERT_EQ(c.transfer(3, transmitFrame("r-0", 100000, bytes.substr(100000), true), 3).code,
                  0);
        auto close = c.transfer(4, headerOnly<pt::StsCloseTransmitRequestProto>(), 3);
        ASSERT_EQ(close.code, 0) << close.text;
        // SIGKILL gives no clean shutdown, so only what registration wrote to the data directory
        // survives.
        p.kill();
    }
    CacheNodeProcess again(programOptions(dir));
    ASSERT_TRUE(again.start());
    NodeClient c;
    ASSERT_TRUE(c.connect(again.address()));
    EXPECT_GT(startTimeOf(c), firstStart);
    // The restarted node must serve all 250000 bytes from the surviving container.
    EXPECT_TRUE(download(c, "r-0") == bytes);
    EXPECT_EQ(again.terminate(), 0);
}

}  // namespace
}  // namespace kestrun::testing
