// ActiveStandbyChannel against real echo servers on 127.0.0.1: which server each call reaches,
// which failures put a sub channel on the exclusion ring, and the whole-call deadline.
#include "rpc/active_standby_channel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tests/time_scale.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/server.h"
#include "rpc/tests/echo_service.h"

namespace rpc {
namespace as_channel_test {

using kestrun::testing::scaledMs;
using test::EchoRequest;
using test::EchoResponse;
using test::EchoService_Stub;

// Completion closure that runs its function and then deletes itself, so each instance must be
// created with new and run exactly once.
class DoneClosure : public google::protobuf::Closure {
  public:
    explicit DoneClosure(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Run() override {
        fn_();
        delete this;
    }

  private:
    std::function<void()> fn_;
};

// A live echo server on a loopback port; its service's calls counter lets Rig::Call tell which
// server ran a call.
struct EchoServer {
    test::EchoServiceImpl service;
    Server server;
    std::string address;
    EchoServer() {
        EXPECT_EQ(server.AddService(&service, SERVER_DOESNT_OWN_SERVICE), 0);
        // Port 0 lets the system pick a free port, so the address is read back from
        // listen_address() afterwards.
        EXPECT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
        address = server.listen_address().ToString();
    }
};

ChannelOptions Options(int timeout_ms) {
    ChannelOptions o;
    o.protocol = "vaviz_std";
    o.timeout_ms = timeout_ms;
    // With max_retry 0 a failed call is not repeated, so each step is one attempt whose code the
    // table can check.
    o.max_retry = 0;
    return o;
}

// Servers plus a channel over one sub channel per server, in order; handles[i] is server i's.
struct Rig {
    std::vector<std::unique_ptr<EchoServer>> servers;
    ActiveStandbyChannel channel;
    std::vector<ActiveStandbyChannel::ChannelHandle> handles;

    explicit Rig(int n, int timeout_ms = scaledMs(5000)) {
        const ChannelOptions options = Options(timeout_ms);
        EXPECT_EQ(channel.Init(&options), 0);
        for (int i = 0; i < n; ++i) {
            servers.push_back(std::make_unique<EchoServer>());
            // Handed to AddChannel as a raw pointer; the rig never frees it itself.
            auto* sub = new Channel();
            EXPECT_EQ(sub->Init(servers.back()->address.c_str(), &options), 0);
            ActiveStandbyChannel::ChannelHandle h = 0;
            EXPECT_EQ(channel.AddChannel(sub, &h), 0);
            handles.push_back(h);
        }
    }

    // Sends one call; returns the index of the server that ran it (-1 when none did).
    int Call(int fail_code, int* code_out = nullptr) {
        // Each server's call count before the call, compared afterwards to find the server that
        // ran it.
        std::vector<int> before;
        for (auto& s : servers) before.push_back(s->service.calls.load());
        EchoService_Stub stub(&channel);
        Controller cntl;
        cntl.request_attachment().append("att");
        EchoRequest req;
        req.set_message("m");
        if (fail_code != 0) req.set_fail_code(fail_code);
        EchoResponse resp;
        // With a null done the result is read right after, so the call has finished when Echo
        // returns.
        stub.Echo(&cntl, &req, &resp, nullptr);
        if (code_out) *code_out = cntl.ErrorCode();
        if (!cntl.Failed()) {
            // A success must echo both the message and the request attachment.
            EXPECT_EQ(resp.message(), "m");
            EXPECT_EQ(cntl.response_attachment().to_string(), "att");
        }
        for (size_t i = 0; i < servers.size(); ++i) {
            // The first server whose count moved is reported; with one call at a time at most one
            // should move.
            if (servers[i]->service.calls.load() != before[i]) return static_cast<int>(i);
        }
        return -1;
    }

    std::vector<int> Excluded() const {
        std::vector<int> out;
        // The ring is walked in its own order, so the returned indices stay oldest first.
        for (auto h : channel.excluded()) {
            for (size_t i = 0; i < handles.size(); ++i) {
                if (handles[i] == h) out.push_back(static_cast<int>(i));
            }
        }
        return out;
    }
};

struct Step {
    int fail_code;  // what the server is asked to fail with (0: succeed)
    int expect;     // server that must run the call; -2: any
    int stop = -1;  // stop this server before the call (its port then refuses connections)
};

struct Case {
    const char* name;
    int servers;
    std::vector<Step> steps;
    std::vector<int> excluded_after;  // ring, oldest first
};

TEST(ActiveStandbyChannelTest, SelectionAndExclusionTable) {
    constexpr int kConnError = 1009;    // a transport-level code: excludes
    constexpr int kService = 25002;     // a service-level code: excludes nothing
    constexpr int kBand = 27050;        // inside the excluded band 27000-27099
    // Each case runs on a fresh Rig. In the third case, for example, A's connection error puts 0
    // on the ring and the next three calls go to B; B's error puts 1 on the ring and 0 leaves it,
    // so the last two calls return to A and the ring ends as {1}. In the three-server case the
    // expected ring {1, 2} shows C's failure pushing A's entry out.
    const std::vector<Case> cases = {
        {"one sub channel is chosen even when excluded", 1,
         {{kConnError, 0}, {kConnError, 0}, {0, 0}}, {0}},
        {"two without failures alternate", 2, {{0, 0}, {0, 1}, {0, 0}, {0, 1}}, {}},
        {"after A fails every call goes to B; then B fails and calls go to A", 2,
         {{kConnError, 0}, {0, 1}, {0, 1}, {0, 1}, {kConnError, 1}, {0, 0}, {0, 0}}, {1}},
        {"a service error excludes nothing", 2, {{kService, 0}, {0, 1}, {0, 0}}, {}},
        {"the 27000 band excludes", 2, {{kBand, 0}, {0, 1}, {0, 1}}, {0}},
        {"three: after A and B fail calls go to C; C failing drops A", 3,
         {{kConnError, 0}, {kConnError, 1}, {0, 2}, {0, 2}, {0, 2}, {kConnError, 2}, {0, 0}},
         {1, 2}},
        {"a stopped server is left after its refused connection", 2,
         {{0, -1, 0}, {0, 1}, {0, 1}, {0, 1}}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.servers);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            // Stopping first makes the connection fail, so no server runs the call (expect -1) and
            // the code comes from the transport, not from the echo service.
            if (s.stop >= 0) rig.servers[s.stop]->server.Stop();
            int code = -1;
            const int ran = rig.Call(s.fail_code, &code);
            if (s.expect != -2) {
                EXPECT_EQ(ran, s.expect);
            }
            if (s.stop >= 0) {
                // The test does not choose a stopped server's code, so only its kind is checked:
                // it must be one that excludes.
                EXPECT_TRUE(ActiveStandbyChannel::ExcludesOnFailure(code)) << code;
            } else {
                // Otherwise the code must be exactly the one the server was asked to fail with, or
                // 0 for success.
                EXPECT_EQ(code, s.fail_code);
            }
        }
        // The ring is checked once, after the last step.
        EXPECT_EQ(rig.Excluded(), c.excluded_after);
    }
}

TEST(ActiveStandbyChannelTest, ExclusionBands) {
    // The two lists pin the band edges: 3999 excludes and 4000 does not; 26999 does not and 27000
    // does; 27099 does and 27100 does not.
    for (int code : {1, 22, 111, 1008, 1009, 3999, 27000, 27099}) {
        EXPECT_TRUE(ActiveStandbyChannel::ExcludesOnFailure(code)) << code;
    }
    for (int code : {0, 4000, 23001, 25002, 26999, 27100, 30000}) {
        EXPECT_FALSE(ActiveStandbyChannel::ExcludesOnFailure(code)) << code;
    }
}

// The time-out bounds the whole call: a sub-call still running at the deadline ends it with
// 1008, and the completion closure runs once, after the sub-call has returned.
TEST(ActiveStandbyChannelTest, DeadlineWithSubCallOutstanding) {
    // A scaled 150 ms time-out against a server told to sleep 1500 ms, so the deadline has to end
    // the call long before any reply.
    Rig rig(1, scaledMs(150));
    EchoService_Stub stub(&rig.channel);
    Controller cntl;
    EchoRequest req;
    req.set_sleep_ms(scaledMs(1500));
    EchoResponse resp;
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    // Counts each run under mu and wakes the waiting test.
    stub.Echo(&cntl, &req, &resp, new DoneClosure([&] {
                  std::lock_guard<std::mutex> lock(mu);
                  ++runs;
                  cv.notify_all();
              }));
    {
        std::unique_lock<std::mutex> lock(mu);
        // Waits up to 5000 ms for the first run; if this assertion fails, done never ran.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(scaledMs(5000)),
                                [&] { return runs > 0; }));
    }
    // Finishing under 1400 ms, short of the server's 1500 ms sleep, shows that the deadline ended
    // the call and the reply did not.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(scaledMs(1400)));
    EXPECT_EQ(cntl.ErrorCode(), kETimedOut);
    EXPECT_EQ(runs, 1);
    // The sub-call's controller can still be reached through cntl after the deadline.
    ASSERT_NE(cntl.sub(0), nullptr);
}

TEST(ActiveStandbyChannelTest, LifecycleErrors) {
    EchoServer server;
    ActiveStandbyChannel channel;
    // Before Init the channel reports itself as uninitialized and fails its health check.
    EXPECT_FALSE(channel.initialized());
    EXPECT_EQ(channel.CheckHealth(), -1);
    EXPECT_EQ(channel.Describe(), "ActiveStandbyChannel[uninitialized]");

    // Calls and additions before Init.
    {
        EchoService_Stub stub(&channel);
        Controller cntl;
        EchoRequest req;
        EchoResponse resp;
        stub.Echo(&cntl, &req, &resp, nullptr);
        // A call before Init fails at once with EINVAL.
        EXPECT_EQ(cntl.ErrorCode(), EINVAL);
        EXPECT_NE(cntl.ErrorText().find("is not initialized yet"), std::string::npos);
    }
    const ChannelOptions first = Options(scaledMs(5000));
    auto* early = new Channel();
    ASSERT_EQ(early->Init(server.address.c_str(), &first), 0);
    EXPECT_EQ(channel.AddChannel(early, nullptr), -1);  // and deleted

    // A second Init is refused and keeps the first options (a short time-out would fail the
    // sleeping call below).
    ASSERT_EQ(channel.Init(&first), 0);
    const ChannelOptions second = Options(1);
    EXPECT_EQ(channel.Init(&second), -1);

    // No sub channel: nothing to select.
    {
        EchoService_Stub stub(&channel);
        Controller cntl;
        EchoRequest req;
        EchoResponse resp;
        stub.Echo(&cntl, &req, &resp, nullptr);
        // Initialized but with no sub channel, the call fails with EHOSTDOWN and the health check
        // still fails.
        EXPECT_EQ(cntl.ErrorCode(), EHOSTDOWN);
        EXPECT_EQ(channel.CheckHealth(), -1);
    }

    EXPECT_EQ(channel.AddChannel(nullptr, nullptr), -1);
    EXPECT_EQ(channel.AddChannel(new Channel(), nullptr), -1);  // not initialised
    auto* sub = new Channel();
    ASSERT_EQ(sub->Init(server.address.c_str(), &first), 0);
    ActiveStandbyChannel::ChannelHandle h = 0;
    ASSERT_EQ(channel.AddChannel(sub, &h), 0);
    EXPECT_EQ(channel.AddChannel(sub, nullptr), -1);  // duplicate: refused, still owned once
    EXPECT_EQ(channel.channel_count(), 1u);
    EXPECT_EQ(channel.CheckHealth(), 0);
    EXPECT_EQ(channel.Describe(), "ActiveStandbyChannel[1]");
    {
        EchoService_Stub stub(&channel);
        Controller cntl;
        EchoRequest req;
        // Sleeps 20 ms, longer than the refused second Init's 1 ms time-out, so a success shows
        // the first options were kept.
        req.set_sleep_ms(20);
        EchoResponse resp;
        stub.Echo(&cntl, &req, &resp, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    }
    channel.RemoveAndDestroyChannel(h + 100);  // unknown: ignored
    channel.RemoveAndDestroyChannel(h);
    // Removing the only sub channel leaves the count at zero.
    EXPECT_EQ(channel.channel_count(), 0u);
}

}  // namespace as_channel_test
}  // namespace rpc
