// The bridge changes process-wide state of the RPC layer: this program tests only it.
#include "common/rpc_log_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "common/kestrun_log_message.h"
#include "common/tests/capture_sink.h"
#include "rpc/log.h"

using kestrun::testing::ScopedCaptureLogger;

namespace {

TEST(RpcLogBridge, RecordsKeepFileLineSeverityAndVerbosityGuard) {
    ScopedCaptureLogger capture;
    int saved_v = FLAGS_v;
    installRpcLogBridge();
    // The expected line is the next one, so the bridge must pass on the caller's file and line.
    int line = __LINE__ + 1;
    RPC_LOG(WARNING) << "from rpc " << 7;
    RPC_LOG(ERROR) << "bad";
    // At v 0 the verbose record is dropped; at v 1 it arrives as an info line, three lines in all.
    // FLAGS_v is global, hence restored.
    FLAGS_v = 0;
    RPC_VLOG(1) << "hidden";
    FLAGS_v = 1;
    RPC_VLOG(1) << "shown";
    FLAGS_v = saved_v;
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "W rpc_log_bridge_test.cpp:" + std::to_string(line) + "] from rpc 7");
    EXPECT_EQ(lines[1].substr(0, 2), "E ");
    EXPECT_EQ(lines[2].substr(0, 2), "I ");
    EXPECT_NE(lines[2].find("shown"), std::string::npos);
}

}  // namespace
