// The ns-probe program against the fake namespace service.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "testing/fake_services/fake_services.h"
#include "testing/test_paths.h"

namespace kestrun::testing {
namespace {

struct ProbeRun {
    int status = -1;
    std::string output;
};

ProbeRun probe(const std::string& arguments) {
    ProbeRun run;
    const std::string command = std::string(NS_PROBE_BINARY) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        run.output.append(buffer, n);
    }
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

TEST(NsProbeTest, PrintsTheTableAndHeartbeats) {
    FakeNamespaceService nss;
    FakeClusterView view;
    view.configuration = FakeNamespaceService::makeConfiguration(
        12, {{"alpha", "qor://bucket-a/"}, {"beta", "qor://bucket-b/"}});
    nss.setView(view);
    ProbeRun run = probe("--address " + nss.address() + " --interval-ms 10 --heartbeats 2");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("connected"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("namespace table version 12, 2 namespaces"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("alpha  CACHE_MODE  qor://bucket-a/"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("heartbeat 2"), std::string::npos) << run.output;
    EXPECT_GE(nss.count(1004), 2u);
}

TEST(NsProbeTest, BadArgumentsAndAnUnreachableService) {
    EXPECT_EQ(probe("").status, 2);
    EXPECT_EQ(probe("--address").status, 2);
    EXPECT_EQ(probe("--address 127.0.0.1:1 --interval-ms soon").status, 2);

    FakeNamespaceService nss;
    nss.always(1003, FakeOutcome::failure(23002, "go away"));
    ProbeRun run = probe("--address " + nss.address() + " --interval-ms 10 --connect-timeout-s 1");
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("not connected after 1 s"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace kestrun::testing
