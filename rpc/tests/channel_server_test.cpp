// Loopback tests of Channel and Server over the "vaviz_std" protocol.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/log.h"
#include "rpc/retry_policy.h"
#include "rpc/server.h"
#include "rpc/settings.h"
#include "rpc/tests/echo_service.h"

namespace rpc {
namespace {

using test::EchoRequest;
using test::EchoResponse;
using test::EchoService_Stub;

// Runs a callback once, then lets a waiter go on.
class Latch {
  public:
    explicit Latch(int n) : n_(n) {}
    void CountDown() {
        std::lock_guard<std::mutex> lock(mu_);
        if (--n_ == 0) cv_.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return n_ <= 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_;
};

class FunctionClosure : public google::protobuf::Closure {
  public:
    explicit FunctionClosure(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Run() override {
        fn_();
        delete this;
    }

  private:
    std::function<void()> fn_;
};

// Options with a time-out generous enough for slow sanitizer builds on a busy machine.
ChannelOptions TestOptions() {
    ChannelOptions opts;
    opts.timeout_ms = 10000;
    return opts;
}

class ChannelServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(server_.AddService(&service_, SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
        address_ = server_.listen_address().ToString();
        saved_max_body_ = GetSettings().max_body_size.load();
    }
    void TearDown() override {
        GetSettings().max_body_size.store(saved_max_body_);
        server_.Stop();
        server_.Join();
    }

    std::unique_ptr<Channel> MakeChannel(ChannelOptions opts = TestOptions()) {
        auto ch = std::make_unique<Channel>();
        EXPECT_EQ(ch->Init(address_.c_str(), &opts), 0);
        return ch;
    }

    test::EchoServiceImpl service_;
    Server server_;
    std::string address_;
    int64_t saved_max_body_ = 0;
};

TEST_F(ChannelServerTest, AttachmentsTravelBothWays) {
    auto ch = MakeChannel();
    EchoService_Stub stub(ch.get());
    Controller cntl;
    EchoRequest req;
    EchoResponse resp;
    req.set_message("hi");
    cntl.request_attachment().append("request-bytes");
    cntl.set_log_id(42);
    stub.Echo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(resp.message(), "hi");
    EXPECT_EQ(cntl.response_attachment().to_string(), "request-bytes");
    EXPECT_EQ(cntl.remote_side().ToString(), address_);
    EXPECT_EQ(cntl.request_attachment().to_string(), "request-bytes");  // left for retries

    // A reset controller is reusable for the next call.
    cntl.Reset();
    req.set_reply_attachment_size(5);
    stub.Echo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(cntl.response_attachment().to_string(), "rrrrr");
}

TEST_F(ChannelServerTest, ServerFailuresComeBackUnchanged) {
    auto ch = MakeChannel();
    EchoService_Stub stub(ch.get());
    struct Case {
        int code;
        const char* text;
    };
    for (Case c : {Case{27050, "service busy"}, Case{23000, "no such file"}, Case{-1, "minus"},
                   Case{5, ""}}) {
        Controller cntl;
        EchoRequest req;
        EchoResponse resp;
        req.set_fail_code(c.code);
        req.set_fail_text(c.text);
        stub.Echo(&cntl, &req, &resp, nullptr);
        EXPECT_TRUE(cntl.Failed());
        EXPECT_EQ(cntl.ErrorCode(), c.code);
        EXPECT_EQ(cntl.ErrorText(), c.text);
        EXPECT_TRUE(cntl.response_attachment().empty());
    }
    // A method the service leaves to its generated base.
    Controller cntl;
    EchoRequest req;
    EchoResponse resp;
    stub.Other(&cntl, &req, &resp, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), kEInternal);
    EXPECT_EQ(cntl.ErrorText(), "Method Other() not implemented.");
}

TEST_F(ChannelServerTest, UnknownServiceOrMethodIsReported) {
    // A server without the service.
    Server empty;
    ASSERT_EQ(empty.Start("127.0.0.1:0", nullptr), 0);
    Channel ch;
    ASSERT_EQ(ch.Init(empty.listen_address().ToString().c_str(), nullptr), 0);
    EchoService_Stub stub(&ch);
    Controller cntl;
    EchoRequest req;
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), kENoService);
    empty.Stop();
}

TEST_F(ChannelServerTest, RefusedConnectionAndTimeOutGiveLayerCodes) {
    // A port that was free a moment ago: nobody listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    std::string dead = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    ChannelOptions opts;
    opts.max_retry = 0;
    Channel ch;
    ASSERT_EQ(ch.Init(dead.c_str(), &opts), 0);
    EchoService_Stub stub(&ch);
    Controller cntl;
    EchoRequest req;
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), ECONNREFUSED);
    EXPECT_GT(cntl.ErrorCode(), 0);
    EXPECT_LE(cntl.ErrorCode(), 3999);

    opts.timeout_ms = 100;
    auto live = MakeChannel(opts);
    EchoService_Stub live_stub(live.get());
    Controller slow;
    req.set_sleep_ms(800);
    auto start = std::chrono::steady_clock::now();
    live_stub.Echo(&slow, &req, &resp, nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(slow.ErrorCode(), kETimedOut);
    EXPECT_LT(took, std::chrono::milliseconds(700));  // did not wait for the reply
    // The controller's own time-out wins over the channel's.
    Controller patient;
    patient.set_timeout_ms(5000);
    req.set_sleep_ms(200);
    live_stub.Echo(&patient, &req, &resp, nullptr);
    EXPECT_FALSE(patient.Failed()) << patient.ErrorText();
}

TEST_F(ChannelServerTest, RetryPolicyDecidesAndBudgetLimits) {
    struct CountingPolicy : RetryPolicy {
        mutable std::atomic<int> asked{0};
        bool DoRetry(const Controller* cntl) const override {
            ++asked;
            return cntl->ErrorCode() == 27001;
        }
    } policy;
    ChannelOptions opts = TestOptions();
    opts.max_retry = 3;
    opts.retry_policy = &policy;
    auto ch = MakeChannel(opts);
    EchoService_Stub stub(ch.get());
    EchoRequest req;
    EchoResponse resp;
    struct Case {
        int code;
        int asked;
        int retried;
        int server_calls;
    };
    for (Case c : {Case{27001, 3, 3, 4}, Case{27002, 1, 0, 1}}) {
        policy.asked = 0;
        service_.calls = 0;
        Controller cntl;
        req.set_fail_code(c.code);
        stub.Echo(&cntl, &req, &resp, nullptr);
        EXPECT_EQ(cntl.ErrorCode(), c.code);
        EXPECT_EQ(policy.asked.load(), c.asked);
        EXPECT_EQ(cntl.retried_count(), c.retried);
        EXPECT_EQ(service_.calls.load(), c.server_calls);
    }
}

TEST_F(ChannelServerTest, ManyConcurrentCallsShareOneConnection) {
    auto ch = MakeChannel();
    EchoService_Stub stub(ch.get());
    constexpr int kCalls = 200;
    std::vector<Controller> cntls(kCalls);
    std::vector<EchoRequest> reqs(kCalls);
    std::vector<EchoResponse> resps(kCalls);
    Latch latch(kCalls);
    std::atomic<int> on_caller_thread{0};
    auto caller = std::this_thread::get_id();
    for (int i = 0; i < kCalls; ++i) {
        reqs[i].set_message('m' + std::to_string(i));
        reqs[i].set_sleep_ms(i % 7);  // replies come back out of order
        cntls[i].request_attachment().append('a' + std::to_string(i));
        stub.Echo(&cntls[i], &reqs[i], &resps[i], new FunctionClosure([&, caller] {
            if (std::this_thread::get_id() == caller) ++on_caller_thread;
            latch.CountDown();
        }));
    }
    ASSERT_TRUE(latch.Wait(std::chrono::seconds(20)));
    EXPECT_EQ(on_caller_thread.load(), 0);
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_FALSE(cntls[i].Failed()) << cntls[i].ErrorText();
        EXPECT_EQ(resps[i].message(), "m" + std::to_string(i));
        EXPECT_EQ(cntls[i].response_attachment().to_string(), "a" + std::to_string(i));
        EXPECT_EQ(cntls[i].local_side(), cntls[0].local_side());  // one connection
    }
}

TEST_F(ChannelServerTest, ConnectionTypesAllWork) {
    for (const char* type : {"single", "pooled", "short", ""}) {
        SCOPED_TRACE(type);
        ChannelOptions opts = TestOptions();
        opts.connection_type = type;
        auto ch = MakeChannel(opts);
        EchoService_Stub stub(ch.get());
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    Controller cntl;
                    EchoRequest req;
                    EchoResponse resp;
                    req.set_message(std::to_string(t * 100 + i));
                    stub.Echo(&cntl, &req, &resp, nullptr);
                    if (!cntl.Failed() && resp.message() == req.message()) ++ok;
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(ok.load(), 40);
    }
    ChannelOptions bad;
    bad.connection_type = "bogus";
    Channel ch;
    EXPECT_EQ(ch.Init(address_.c_str(), &bad), -1);
}

TEST_F(ChannelServerTest, LargeAttachmentRoundTrip) {
    auto ch = MakeChannel();
    EchoService_Stub stub(ch.get());
    std::string big(24 * 1024 * 1024 + 3, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 >> 3);
    Controller cntl;
    cntl.set_timeout_ms(20000);
    cntl.request_attachment().append(big);
    EchoRequest req;
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_TRUE(cntl.response_attachment().equals(big));
}

TEST_F(ChannelServerTest, OversizedBodiesAreRefused) {
    GetSettings().max_body_size.store(1024 * 1024);
    auto ch = MakeChannel();
    EchoService_Stub stub(ch.get());
    EchoRequest req;
    EchoResponse resp;
    // Request too big: refused before sending; the server never sees it.
    service_.calls = 0;
    Controller big_req;
    big_req.request_attachment().append(std::string(1024 * 1024 + 1, 'x'));
    stub.Echo(&big_req, &req, &resp, nullptr);
    EXPECT_EQ(big_req.ErrorCode(), kETooBig);
    EXPECT_EQ(service_.calls.load(), 0);
    // Reply too big: the server answers with the code instead.
    Controller big_reply;
    req.set_reply_attachment_size(2 * 1024 * 1024);
    stub.Echo(&big_reply, &req, &resp, nullptr);
    EXPECT_EQ(big_reply.ErrorCode(), kETooBig);
    EXPECT_EQ(service_.calls.load(), 1);
    // The connection still serves normal calls.
    Controller fine;
    req.set_reply_attachment_size(100);
    stub.Echo(&fine, &req, &resp, nullptr);
    EXPECT_FALSE(fine.Failed()) << fine.ErrorText();
}

TEST_F(ChannelServerTest, AsyncCallOutlivesItsChannel) {
    auto ch = MakeChannel();
    auto* stub = new EchoService_Stub(ch.get());
    Controller cntl;
    EchoRequest req;
    EchoResponse resp;
    req.set_sleep_ms(100);
    req.set_message("late");
    Latch latch(1);
    stub->Echo(&cntl, &req, &resp, new FunctionClosure([&] { latch.CountDown(); }));
    delete stub;
    ch.reset();
    ASSERT_TRUE(latch.Wait(std::chrono::seconds(10)));
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(resp.message(), "late");
}

TEST(ChannelOvercrowdTest, CallsFailWhenTooManyBytesWaitUnwritten) {
    // A peer that listens but never reads: written bytes pile up once the kernel buffers fill.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    int64_t saved = GetSettings().socket_max_unwritten_bytes.load();
    GetSettings().socket_max_unwritten_bytes.store(1024 * 1024);

    ChannelOptions opts;
    opts.max_retry = 0;
    opts.timeout_ms = 3000;
    Channel ch;
    ASSERT_EQ(ch.Init(address.c_str(), &opts), 0);
    EchoService_Stub stub(&ch);
    EchoRequest req;
    EchoResponse resp;
    Controller first;
    first.request_attachment().append(std::string(16 * 1024 * 1024, 'o'));
    Latch latch(1);
    stub.Echo(&first, &req, &resp, new FunctionClosure([&] { latch.CountDown(); }));
    int code = 0;
    for (int i = 0; i < 100 && code != kEOvercrowded; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Controller next;
        stub.Echo(&next, &req, &resp, nullptr);  // fails at once, or times out
        code = next.ErrorCode();
        if (code != kEOvercrowded) break;
    }
    EXPECT_EQ(code, kEOvercrowded);
    ASSERT_TRUE(latch.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(first.ErrorCode(), kETimedOut);
    GetSettings().socket_max_unwritten_bytes.store(saved);
    close(fd);
}

TEST(ServerIdleTest, IdleConnectionsAreClosed) {
    test::EchoServiceImpl service;
    Server server;
    ASSERT_EQ(server.AddService(&service, SERVER_DOESNT_OWN_SERVICE), 0);
    ServerOptions opts;
    opts.idle_timeout_sec = 1;
    ASSERT_EQ(server.Start("127.0.0.1:0", &opts), 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(server.listen_address().ip);
    addr.sin_port = htons(static_cast<uint16_t>(server.listen_address().port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(fd, &c, 1), 0);  // closed by the server, not timed out
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    close(fd);
    server.Stop();
    server.Join();
}

// Calls beyond the server's max_concurrency fail with ELIMIT; once the running call ended, the
// next one is served.
TEST(ServerConcurrencyTest, CallsBeyondMaxConcurrencyAreRefused) {
    test::EchoServiceImpl service;
    Server server;
    ASSERT_EQ(server.AddService(&service, SERVER_DOESNT_OWN_SERVICE), 0);
    ServerOptions opts;
    opts.max_concurrency = 1;
    ASSERT_EQ(server.Start("127.0.0.1:0", &opts), 0);
    Channel ch;
    ChannelOptions copts;
    copts.timeout_ms = 5000;
    copts.max_retry = 0;
    ASSERT_EQ(ch.Init(server.listen_address().ToString().c_str(), &copts), 0);
    EchoService_Stub stub(&ch);

    std::thread slow([&] {
        Controller cntl;
        EchoRequest req;
        EchoResponse resp;
        req.set_sleep_ms(1500);  // long enough for the second call to arrive on a loaded machine
        stub.Echo(&cntl, &req, &resp, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (service.calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Controller cntl;
    EchoRequest req;
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), kELimit);
    EXPECT_EQ(cntl.ErrorText(), "Reached server's max_concurrency=1");
    slow.join();

    Controller after;
    req.set_message("next");
    stub.Echo(&after, &req, &resp, nullptr);
    EXPECT_FALSE(after.Failed()) << after.ErrorText();
    EXPECT_EQ(resp.message(), "next");
    server.Stop();
    server.Join();
}

TEST(ChannelInitTest, BadAddressesAndProtocolsFail) {
    Channel ch;
    EXPECT_EQ(ch.Init("no-port", nullptr), -1);
    EXPECT_EQ(ch.Init("127.0.0.1:99999", nullptr), -1);
    ChannelOptions opts;
    opts.protocol = "carrier-pigeon";
    EXPECT_EQ(ch.Init("127.0.0.1:1", &opts), -1);
    EXPECT_FALSE(ch.initialized());
    // An uninitialised channel fails calls instead of crashing.
    EchoService_Stub stub(&ch);
    Controller cntl;
    EchoRequest req;
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), kEChannel);
    EXPECT_EQ(ch.Init("127.0.0.1", 1, nullptr), 0);
    EXPECT_EQ(ch.Describe(), "vaviz_std 127.0.0.1:1");
}

TEST(ChannelInitTest, RefusedAddressIsLoggedWithoutUserInfo) {
    static std::vector<std::string> logged;
    logged.clear();
    SetLogFunction(
        [](LogSeverity, const char*, int, std::string_view m) { logged.emplace_back(m); });
    Channel ch;
    const int rc = ch.Init("ak:topsecret@no-such-host.invalid:8000", nullptr);
    SetLogFunction(nullptr);
    EXPECT_EQ(rc, -1);
    ASSERT_FALSE(logged.empty());
    for (const std::string& line : logged) {
        EXPECT_NE(line.find("no-such-host.invalid:8000"), std::string::npos) << line;
        EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace rpc
