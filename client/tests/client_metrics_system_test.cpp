// ClientMetricsSystem: the process-wide adders, their exposure under their exact names, and the
// reporter's JSON over them. The instance is once per process: this program is its only user.
#include "client/client_metrics_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/vornel_metrics_reporter.h"

namespace {

const std::vector<std::string> kNames = {
    "vornelfsx_node_client_local_read_bytes",    "vornelfsx_node_client_local_read_time",
    "vornelfsx_node_client_local_read_op_num",   "vornelfsx_node_client_remote_read_bytes",
    "vornelfsx_node_client_remote_read_time",    "vornelfsx_node_client_remote_read_op_num",
    "vornelfsx_node_client_backend_read_bytes",  "vornelfsx_node_client_backend_read_time",
    "vornelfsx_node_client_backend_read_op_num", "vornelfsx_node_client_slicelet_read_bytes",
    "vornelfsx_node_client_slicelet_read_time",  "vornelfsx_node_client_slicelet_read_op_num",
};

std::vector<std::string> exposedWithPrefix() {
    std::vector<std::string> names;
    rpc::var::Variable::list_exposed(&names);
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (n.rfind(ClientMetricsSystem::kPrefix, 0) == 0) out.push_back(n);
    }
    return out;
}

std::string valueOf(const std::string& name) {
    std::ostringstream os;
    if (rpc::var::Variable::describe_exposed(name, os) != 0) return "<none>";
    return os.str();
}

std::vector<ClientMetricsSystem::Adder*> allAdders(ClientMetricsSystem& system) {
    return {&system.getLocalReadBytes(),   &system.getLocalReadTime(),
            &system.getLocalReadOps(),     &system.getRemoteReadBytes(),
            &system.getRemoteReadTime(),   &system.getRemoteReadOps(),
            &system.getBackendReadBytes(), &system.getBackendReadTime(),
            &system.getBackendReadOps(),   &system.getSliceletReadBytes(),
            &system.getSliceletReadTime(), &system.getSliceletReadOps()};
}

// One test walks the life of the process-wide instance in order, and withdraws the exposure at
// the end so that other tests of the same program see no vornelfsx_node_client_* variables.
TEST(ClientMetricsSystemTest, LifeOfTheProcessInstance) {
    auto system = ClientMetricsSystem::getInstance();
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system, ClientMetricsSystem::getInstance());
    EXPECT_EQ(system->reportMetrics(), nullptr);
    // A repeated run in one process starts from zero.
    for (auto* adder : allAdders(*system)) adder->reset();

    // Before initMetrics nothing is exposed, yet adds count.
    EXPECT_TRUE(exposedWithPrefix().empty());
    system->addBackendRead(8192, 400);
    system->addLocalRead(10, 1);
    EXPECT_EQ(system->getBackendReadBytes().get_value(), 8192);

    // Slicelet reads from two threads at once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] { system->addSliceletRead(100, 7); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(system->getSliceletReadBytes().get_value(), 200);
    EXPECT_EQ(system->getSliceletReadTime().get_value(), 14);
    EXPECT_EQ(system->getSliceletReadOps().get_value(), 2);

    // A name already held by another variable: that adder stays unexposed, the rest are exposed.
    {
        rpc::var::Adder<int64_t> squatter("vornelfsx_node_client_remote_read_time");
        EXPECT_TRUE(system->initMetrics());
        EXPECT_EQ(exposedWithPrefix().size(), 12u);
        EXPECT_FALSE(system->getRemoteReadTime().is_exposed());
    }
    // A second call exposes the same twelve names again, with their values.
    EXPECT_TRUE(system->initMetrics());
    std::vector<std::string> sorted = kNames;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(exposedWithPrefix(), sorted);
    EXPECT_EQ(valueOf("vornelfsx_node_client_backend_read_bytes"), "8192");
    EXPECT_EQ(valueOf("vornelfsx_node_client_backend_read_op_num"), "1");
    EXPECT_EQ(valueOf("vornelfsx_node_client_slicelet_read_bytes"), "200");

    // The reporter lists them backend first, then local, remote, slicelet; within a kind bytes,
    // operations, time.
    system->addRemoteRead(5, 3);
    VornelMetricsReporter reporter(true);
    auto text = reporter.reportJsonIncrementMetricsDuringHeartBeatCall();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\"vornelfsx_node_client_backend_read_bytes\":8192,"
              "\"vornelfsx_node_client_backend_read_op_num\":1,"
              "\"vornelfsx_node_client_backend_read_time\":400,"
              "\"vornelfsx_node_client_local_read_bytes\":10,"
              "\"vornelfsx_node_client_local_read_op_num\":1,"
              "\"vornelfsx_node_client_local_read_time\":1,"
              "\"vornelfsx_node_client_remote_read_bytes\":5,"
              "\"vornelfsx_node_client_remote_read_op_num\":1,"
              "\"vornelfsx_node_client_remote_read_time\":3,"
              "\"vornelfsx_node_client_slicelet_read_bytes\":200,"
              "\"vornelfsx_node_client_slicelet_read_op_num\":2,"
              "\"vornelfsx_node_client_slicelet_read_time\":14}");
    reporter.updateLastReportMetricsMapAfterSuccessHeartBeatToNsOperation();
    system->addBackendRead(1, 2);
    text = reporter.reportJsonIncrementMetricsDuringHeartBeatCall();
    EXPECT_EQ(*text,
              "{\"vornelfsx_node_client_backend_read_bytes\":1,"
              "\"vornelfsx_node_client_backend_read_op_num\":1,"
              "\"vornelfsx_node_client_backend_read_time\":2}");

    for (auto* adder : allAdders(*system)) adder->hide();
    EXPECT_TRUE(exposedWithPrefix().empty());
}

}  // namespace
