// Channel with protocol "http" and SelectiveChannel against real loopback servers.
#include <google/protobuf/stubs/callback.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/error_code.h"
#include "rpc/host_resolver.h"
#include "rpc/http_connection_pool.h"
#include "rpc/http_header.h"
#include "rpc/http_settings.h"
#include "rpc/iobuf_body_sink.h"
#include "rpc/log.h"
#include "rpc/retry_policy.h"
#include "rpc/selective_channel.h"
#include "rpc/settings.h"
#include "rpc/tests/http_test_server.h"

namespace rpc {
namespace {

using rpc_test::HttpTestServer;
using rpc_test::RecordedRequest;
using rpc_test::TestReply;
using namespace std::chrono_literals;

ChannelOptions HttpOptions(int timeout_ms = 2000) {
    ChannelOptions o;
    o.protocol = PROTOCOL_HTTP;
    o.connect_timeout_ms = 1000;
    o.timeout_ms = timeout_ms;
    return o;
}

// The text of a transport failure: a layer code, never an HTTP status line.
void ExpectTransportFailure(const Controller& cntl) {
    EXPECT_TRUE(cntl.Failed());
    EXPECT_GT(cntl.ErrorCode(), 0);
    EXPECT_LE(cntl.ErrorCode(), 3999);
    EXPECT_NE(kEHttp, cntl.ErrorCode());
    EXPECT_EQ(std::string::npos, cntl.ErrorText().find("HTTP/1.1")) << cntl.ErrorText();
}

TestReply Reply(int status, std::string body, std::string reason = "") {
    TestReply t;
    t.status = status;
    t.body = std::move(body);
    t.reason = std::move(reason);
    t.headers = {{"x-qor-request-id", "req-" + std::to_string(status)}, {"ETag", "\"e\""}};
    return t;
}

TEST(HttpChannel, StatusesBodiesAndExactErrorTexts) {
    HttpTestServer server([](const RecordedRequest& r) {
        if (r.target == "/200") return Reply(200, "whole body");
        if (r.target == "/206") return Reply(206, "part");
        if (r.target == "/403") return Reply(403, "<Error><Code>SignatureDoesNotMatch</Code>");
        if (r.target == "/404") return Reply(404, "<Error><Code>NoSuchKey</Code></Error>");
        if (r.target == "/500") return Reply(500, "oops");
        if (r.target == "/503") return Reply(503, "", "Slow Down");
        if (r.target == "/418") return Reply(418, "tea", " ");
        return Reply(400, "bad");
    });
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(server.url().c_str(), &options));
    struct Case {
        std::string path;
        bool ok;
        std::string body_or_text;
    } cases[] = {
        {"/200", true, "whole body"},
        {"/206", true, "part"},
        {"/403", false, "HTTP/1.1 403 Forbidden: <Error><Code>SignatureDoesNotMatch</Code>"},
        {"/404", false, "HTTP/1.1 404 Not Found: <Error><Code>NoSuchKey</Code></Error>"},
        {"/500", false, "HTTP/1.1 500 Internal Server Error: oops"},
        {"/503", false, "HTTP/1.1 503 Slow Down: "},
        {"/418", false, "HTTP/1.1 418  : tea"},
    };
    for (const Case& tc : cases) {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL(server.url() + tc.path);
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        const int status = std::stoi(tc.path.substr(1));
        EXPECT_EQ(status, cntl.http_response().status_code()) << tc.path;
        ASSERT_NE(nullptr, cntl.http_response().GetHeader("X-QOR-REQUEST-ID")) << tc.path;
        EXPECT_EQ("req-" + tc.path.substr(1), *cntl.http_response().GetHeader("x-qor-request-id"));
        if (tc.ok) {
            EXPECT_FALSE(cntl.Failed()) << tc.path << ": " << cntl.ErrorText();
            EXPECT_EQ(tc.body_or_text, cntl.response_attachment().to_string());
        } else {
            EXPECT_EQ(kEHttp, cntl.ErrorCode()) << tc.path;
            EXPECT_EQ(tc.body_or_text, cntl.ErrorText()) << tc.path;
        }
    }
    // A controller used again without Reset keeps no field of the earlier reply.
    Controller reused;
    reused.http_request().uri().SetHttpURL("/200");
    channel.CallMethod(nullptr, &reused, nullptr, nullptr, nullptr);
    reused.http_response().SetHeader("x-stale", "1");
    reused.http_request().uri().SetHttpURL("/404");
    channel.CallMethod(nullptr, &reused, nullptr, nullptr, nullptr);
    EXPECT_EQ(404, reused.http_response().status_code());
    EXPECT_EQ(nullptr, reused.http_response().GetHeader("x-stale"));
    EXPECT_EQ("<Error><Code>NoSuchKey</Code></Error>", reused.response_attachment().to_string());
    // Every reply was complete, so one keep-alive connection carried them all.
    EXPECT_EQ(1, server.connections());
}

TEST(HttpChannel, ErrorTextQuotesOnlyTheStartOfALongBody) {
    const std::string body(10000, 'e');
    HttpTestServer server([&](const RecordedRequest&) { return Reply(500, body); });
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));
    const int64_t saved = GetHttpSettings().max_error_length.exchange(16);
    Controller cntl;
    cntl.http_request().uri().SetHttpURL("/x");
    channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    GetHttpSettings().max_error_length = saved;
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error: " + body.substr(0, 16), cntl.ErrorText());
}

TEST(HttpChannel, RequestCarriesMethodHeadersHostAndSharedBody) {
    HttpTestServer server([](const RecordedRequest&) { return Reply(200, ""); });
    ScopedLoopbackHostsForTesting loopback({"store.test"});
    const std::string vhost = "bucket.store.test:" + std::to_string(server.port());
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(("http://" + vhost).c_str(), &options));

    IOBuf payload;
    payload.append(std::string(20000, 'p'));
    payload.append("-tail");
    Controller cntl;
    cntl.http_request().set_method(HTTP_METHOD_PUT);
    cntl.http_request().uri().SetHttpURL("http://" + vhost +
                                         "/dir/key%20a?uploadId=7&partNumber=2");
    cntl.http_request().SetHeader("X-Qor-Meta-A", "first");
    cntl.http_request().SetHeader("x-qor-meta-a", "second");
    cntl.http_request().SetHeader("user-agent", "Pyx VornelFS 3.7.3");
    cntl.http_request().SetHeader("Content-Length", "1");  // the transport writes the real one
    cntl.request_attachment().append(payload);
    channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();

    auto seen = server.requests().at(0);
    EXPECT_EQ("PUT", seen.method);
    EXPECT_EQ("/dir/key%20a?uploadId=7&partNumber=2", seen.target);
    EXPECT_EQ(vhost, seen.Header("Host"));
    EXPECT_EQ(1u, seen.HeaderCount("x-qor-meta-a"));
    EXPECT_EQ("second", seen.Header("X-QOR-META-A"));
    EXPECT_EQ("Pyx VornelFS 3.7.3", seen.Header("User-Agent"));
    EXPECT_EQ(payload.to_string(), seen.body);
    EXPECT_EQ(std::to_string(payload.size()), seen.Header("content-length"));

    // A caller's Host header wins over the URI's host; DELETE and HEAD carry no body.
    Controller del;
    del.http_request().set_method(HTTP_METHOD_DELETE);
    del.http_request().uri().SetHttpURL("/k");
    del.http_request().SetHeader("host", "other.example");
    channel.CallMethod(nullptr, &del, nullptr, nullptr, nullptr);
    ASSERT_FALSE(del.Failed()) << del.ErrorText();
    seen = server.requests().at(1);
    EXPECT_EQ("DELETE", seen.method);
    EXPECT_EQ("other.example", seen.Header("host"));
    EXPECT_EQ(0u, seen.HeaderCount("content-length"));
}

TEST(HttpChannel, ResponseHeadersKeepWireOrderAndHeadHasNoBody) {
    HttpTestServer server([](const RecordedRequest& r) {
        TestReply t;
        t.headers = {{"Zeta", "1"}, {"Alpha", "2"}, {"x-qor-server-time", "3"}};
        t.body = "0123456789";
        if (r.target == "/chunked") t.chunk_size = 3;
        return t;
    });
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));

    Controller head;
    head.http_request().set_method(HTTP_METHOD_HEAD);
    head.http_request().uri().SetHttpURL("/obj");
    channel.CallMethod(nullptr, &head, nullptr, nullptr, nullptr);
    ASSERT_FALSE(head.Failed()) << head.ErrorText();
    EXPECT_TRUE(head.response_attachment().empty());
    ASSERT_NE(nullptr, head.http_response().GetHeader("content-length"));
    EXPECT_EQ("10", *head.http_response().GetHeader("content-length"));
    std::vector<std::string> names;
    for (auto it = head.http_response().HeaderBegin(); it != head.http_response().HeaderEnd();
         ++it) {
        names.push_back(it->first);
    }
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"Zeta", "Alpha", "x-qor-server-time"}),
              std::vector<std::string>(names.begin(), names.begin() + 3));

    Controller chunked;
    chunked.http_request().uri().SetHttpURL("/chunked");
    channel.CallMethod(nullptr, &chunked, nullptr, nullptr, nullptr);
    ASSERT_FALSE(chunked.Failed()) << chunked.ErrorText();
    EXPECT_EQ("0123456789", chunked.response_attachment().to_string());
    EXPECT_EQ(1, server.connections());  // the HEAD reply left the connection in step
}

TEST(HttpChannel, TimeoutRefusalAndBadInputFailAsTransportErrors) {
    HttpTestServer server([](const RecordedRequest& r) {
        TestReply t;
        t.stall = r.target == "/stall";
        if (r.target == "/short") {
            t.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345";
            t.close_after = true;
        }
        if (r.target == "/bad") t.raw = "HTTP/1.1 2x0 OK\r\n\r\n";
        return t;
    });
    Channel channel;
    ChannelOptions options = HttpOptions(300);
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));
    for (const char* path : {"/stall", "/short", "/bad"}) {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL(path);
        auto start = std::chrono::steady_clock::now();
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << path;
        ExpectTransportFailure(cntl);
        if (std::string(path) == "/stall") {
            EXPECT_EQ(kETimedOut, cntl.ErrorCode()) << cntl.ErrorText();
        }
    }

    int port;
    {
        HttpTestServer gone([](const RecordedRequest&) { return TestReply{}; });
        port = gone.port();
    }
    Channel refused;
    ASSERT_EQ(0, refused.Init(("127.0.0.1:" + std::to_string(port)).c_str(), &options));
    Controller cntl;
    cntl.http_request().uri().SetHttpURL("/");
    refused.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    ExpectTransportFailure(cntl);
    EXPECT_EQ(ECONNREFUSED, cntl.ErrorCode());
}

TEST(HttpChannel, UnsafeRequestsAreRefusedBeforeSending) {
    HttpTestServer server([](const RecordedRequest&) { return TestReply{}; });
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));
    Controller cntl;
    cntl.http_request().uri().SetHttpURL("/k");
    cntl.http_request().SetHeader("x-qor-meta-name", "v\r\nx-injected: 1");
    channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    EXPECT_EQ(kERequest, cntl.ErrorCode());
    EXPECT_EQ(std::string::npos, cntl.ErrorText().find("injected")) << cntl.ErrorText();
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpChannel, InitRefusesUnknownHostsAndSchemes) {
    ChannelOptions options = HttpOptions();
    Channel a, b, c, d;
    EXPECT_NE(0, a.Init("http://no-such-host.invalid:80", &options));
    EXPECT_NE(0, b.Init("ftp://127.0.0.1:21", &options));
    EXPECT_NE(0, c.Init("http://", &options));
    EXPECT_NE(0, d.Init(" , ,", &options));
}

// Clients that reach a changing address initialise one channel again before every attempt.
TEST(HttpChannel, InitAgainSendsLaterCallsToTheNewServer) {
    HttpTestServer a([](const RecordedRequest& r) { return Reply(200, "a" + r.target); });
    HttpTestServer b([](const RecordedRequest& r) { return Reply(200, "b" + r.target); });
    ChannelOptions options = HttpOptions();
    Channel channel;
    for (const HttpTestServer* server : {&a, &b, &a}) {
        ASSERT_EQ(0, channel.Init("127.0.0.1", server->port(), &options));
        Controller cntl;
        cntl.http_request().uri().SetHttpURL(server->url() + "/latest/item");
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(cntl.response_attachment().to_string(),
                  std::string(server == &a ? "a" : "b") + "/latest/item");
    }
    EXPECT_EQ(-1, channel.Init("no-such-host.invalid", 80, &options));
}

TEST(HttpChannel, HostListTakesTurnsAndRetriesPastADownHost) {
    std::atomic<int> hits_a{0}, hits_b{0};
    HttpTestServer a([&](const RecordedRequest&) {
        ++hits_a;
        return Reply(200, "a");
    });
    HttpTestServer b([&](const RecordedRequest&) {
        ++hits_b;
        return Reply(200, "b");
    });
    int down;
    {
        HttpTestServer gone([](const RecordedRequest&) { return TestReply{}; });
        down = gone.port();
    }
    ChannelOptions options = HttpOptions();
    Channel channel;
    const std::string list = "http://" + a.address() + ", 127.0.0.1:" + std::to_string(down) +
                             ",no-such-host.invalid," + b.address() + ",";
    ASSERT_EQ(0, channel.Init(list.c_str(), &options));
    for (int i = 0; i < 12; ++i) {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL("/");
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();  // the refused host is retried past
    }
    EXPECT_EQ(12, hits_a + hits_b);
    EXPECT_GT(hits_a, 0);
    EXPECT_GT(hits_b, 0);

    // A host left out of the list is logged without the user info of its URL.
    static std::vector<std::string> logged;
    logged.clear();
    SetLogFunction(
        [](LogSeverity, const char*, int, std::string_view m) { logged.emplace_back(m); });
    Channel with_secret;
    const std::string secret_list = "http://ak:topsecret@no-such-host.invalid," + a.address();
    EXPECT_EQ(0, with_secret.Init(secret_list.c_str(), &options));
    SetLogFunction(nullptr);
    ASSERT_EQ(1u, logged.size());
    EXPECT_NE(std::string::npos, logged[0].find("no-such-host.invalid")) << logged[0];
    EXPECT_EQ(std::string::npos, logged[0].find("topsecret")) << logged[0];

    Channel ftp_list;
    EXPECT_NE(0, ftp_list.Init(("ftp://" + a.address() + "," + b.address()).c_str(), &options));
}

TEST(HttpChannel, IdleConnectionIsReplacedAfterTheIdleTimeout) {
    HttpTestServer server([](const RecordedRequest&) { return TestReply{}; });
    auto now = std::chrono::steady_clock::now();
    HttpConnectionPool::Global().SetClockForTesting([&] { return now; });
    const int32_t saved = GetSettings().idle_timeout_s.exchange(5);
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));
    auto call = [&] {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL("/");
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    };
    call();
    now += 4s;
    call();
    EXPECT_EQ(1, server.connections());
    now += 6s;
    call();
    EXPECT_EQ(2, server.connections());
    HttpConnectionPool::Global().SetClockForTesting(nullptr);
    GetSettings().idle_timeout_s = saved;
}

TEST(HttpChannel, AsynchronousCallRunsDone) {
    HttpTestServer server([](const RecordedRequest&) { return Reply(200, "async"); });
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));
    Controller cntl;
    cntl.http_request().uri().SetHttpURL("/");
    struct Done : google::protobuf::Closure {
        std::mutex mu;
        std::condition_variable cv;
        bool ran = false;
        void Run() override {
            std::lock_guard<std::mutex> lock(mu);
            ran = true;
            cv.notify_all();
        }
    } done;
    channel.CallMethod(nullptr, &cntl, nullptr, nullptr, &done);
    std::unique_lock<std::mutex> lock(done.mu);
    ASSERT_TRUE(done.cv.wait_for(lock, 5s, [&] { return done.ran; }));
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("async", cntl.response_attachment().to_string());
}

TEST(HttpChannel, LargeBodiesArriveExactFromManyThreads) {
    // Bodies of declared length spanning several receive blocks, read by concurrent callers that
    // share one channel and its pooled connections.
    std::string big(3 * 1024 * 1024 + 12345, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    auto shared = std::make_shared<const std::string>(big);
    HttpTestServer server([&](const RecordedRequest& r) {
        TestReply t;
        if (r.target == "/big")
            t.shared_body = shared;
        else
            t.body = r.target;
        return t;
    });
    Channel channel;
    ChannelOptions options = HttpOptions(10000);
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                Controller cntl;
                const bool large = (i + t) % 4 == 0;
                const std::string path = large ? "/big" : "/small-" + std::to_string(t * 100 + i);
                cntl.http_request().uri().SetHttpURL(path);
                channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
                const std::string want = large ? big : path;
                if (cntl.Failed() || !cntl.response_attachment().equals(want)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_LE(server.connections(), 6);
}

TEST(HttpChannel, BodiesAroundTheReceiveBlockSizeStayExactWhileBlocksAreRecycled) {
    // Sizes on both sides of the recycled-block threshold and of the block size. Every body has
    // its own byte pattern, and the replies of the first round are still held while the second
    // round arrives: a recycled block handed out while a reply still uses it would show as
    // changed bytes. A body cut short by the server fails the call instead.
    constexpr size_t kBlock = IOBufBodySink::kBlockSize;
    const std::vector<size_t> sizes = {kBlock / 2 - 1, kBlock / 2,          kBlock - 1,
                                       kBlock,         kBlock + kBlock / 2, 2 * kBlock + 1};
    auto pattern = [](size_t n, int seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) % 251);
        return s;
    };
    std::mutex mutex;
    std::map<std::string, std::string> bodies;
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string path = "/r" + std::to_string(round) + "-" + std::to_string(i);
            bodies[path] = pattern(sizes[i], round * 10 + static_cast<int>(i));
        }
    }
    HttpTestServer server([&](const RecordedRequest& r) {
        TestReply t;
        if (r.target == "/short") {
            t.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBlock) + "\r\n\r\n" +
                    std::string(kBlock - 4096, 'x');
            t.close_after = true;
            return t;
        }
        std::lock_guard<std::mutex> lock(mutex);
        t.body = bodies[r.target];
        return t;
    });
    Channel channel;
    ChannelOptions options = HttpOptions(10000);
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));
    std::vector<std::unique_ptr<Controller>> held;
    for (int pass = 0; pass < 3; ++pass) {
        // Pass 2 asks for the first round again once its blocks have gone back for reuse.
        const int round = pass == 2 ? 0 : pass;
        if (pass == 2) held.clear();
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string path = "/r" + std::to_string(round) + "-" + std::to_string(i);
            auto cntl = std::make_unique<Controller>();
            cntl->http_request().uri().SetHttpURL(path);
            channel.CallMethod(nullptr, cntl.get(), nullptr, nullptr, nullptr);
            ASSERT_FALSE(cntl->Failed()) << path << ": " << cntl->ErrorText();
            EXPECT_TRUE(cntl->response_attachment().equals(bodies[path])) << path;
            held.push_back(std::move(cntl));
        }
        for (const auto& cntl : held) {
            const std::string path = cntl->http_request().uri().path();
            EXPECT_TRUE(cntl->response_attachment().equals(bodies[path])) << "held " << path;
        }
    }
    Controller cut;
    cut.http_request().uri().SetHttpURL("/short");
    channel.CallMethod(nullptr, &cut, nullptr, nullptr, nullptr);
    ExpectTransportFailure(cut);
}

// --- SelectiveChannel ---

class NoRetry : public RetryPolicy {
  public:
    bool DoRetry(const Controller*) const override { return false; }
};

std::unique_ptr<SelectiveChannel> MakeSelective(const std::vector<std::string>& hosts,
                                                size_t* added) {
    static NoRetry no_retry;
    auto sc = std::make_unique<SelectiveChannel>();
    ChannelOptions top;
    top.timeout_ms = 2000;
    top.connect_timeout_ms = 1000;
    EXPECT_EQ(0, sc->Init("la", &top));
    *added = 0;
    for (const std::string& h : hosts) {
        ChannelOptions sub = HttpOptions();
        sub.retry_policy = &no_retry;
        auto* ch = new Channel;
        if (ch->Init(("http://" + h).c_str(), &sub) != 0) {
            delete ch;
            continue;
        }
        if (sc->AddChannel(ch, nullptr) == 0) ++*added;
    }
    return sc;
}

TEST(SelectiveChannel, SpreadsCallsAndStepsAroundADownHost) {
    std::atomic<int> hits_a{0}, hits_b{0};
    HttpTestServer a([&](const RecordedRequest&) {
        ++hits_a;
        return Reply(200, "a");
    });
    HttpTestServer b([&](const RecordedRequest&) {
        ++hits_b;
        return Reply(200, "b");
    });
    int down_port;
    {
        HttpTestServer gone([](const RecordedRequest&) { return TestReply{}; });
        down_port = gone.port();
    }
    size_t added = 0;
    auto sc = MakeSelective({a.address(), "127.0.0.1:" + std::to_string(down_port), b.address(),
                             "no-such-host.invalid:80"},
                            &added);
    EXPECT_EQ(3u, added);  // the unresolvable host gives no sub channel
    for (int i = 0; i < 200; ++i) {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL("/obj");
        sc->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        ASSERT_FALSE(cntl.Failed()) << i << ": " << cntl.ErrorText();
        const Controller* sub = cntl.sub(0);
        ASSERT_NE(nullptr, sub);
        EXPECT_FALSE(sub->Failed());
        EXPECT_EQ(sub->response_attachment().to_string(), cntl.response_attachment().to_string());
        EXPECT_EQ(200, sub->http_response().status_code());
        EXPECT_EQ(nullptr, cntl.sub(1));
    }
    EXPECT_EQ(200, hits_a + hits_b);
    EXPECT_GT(hits_a, 0);
    EXPECT_GT(hits_b, 0);
}

TEST(SelectiveChannel, HttpErrorIsFinalAndAllDownFails) {
    std::atomic<int> hits{0};
    HttpTestServer a([&](const RecordedRequest&) {
        ++hits;
        return Reply(404, "<Code>NoSuchKey</Code>");
    });
    size_t added = 0;
    auto sc = MakeSelective({a.address(), a.address()}, &added);
    ASSERT_EQ(2u, added);
    Controller cntl;
    cntl.http_request().uri().SetHttpURL("/missing");
    sc->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    EXPECT_EQ(1, hits.load());  // an HTTP error reply is not sent to another server
    ASSERT_NE(nullptr, cntl.sub(0));
    EXPECT_EQ(kEHttp, cntl.sub(0)->ErrorCode());
    EXPECT_EQ("HTTP/1.1 404 Not Found: <Code>NoSuchKey</Code>", cntl.sub(0)->ErrorText());
    EXPECT_EQ(cntl.sub(0)->ErrorText(), cntl.ErrorText());

    int p1, p2;
    {
        HttpTestServer g1([](const RecordedRequest&) { return TestReply{}; });
        HttpTestServer g2([](const RecordedRequest&) { return TestReply{}; });
        p1 = g1.port();
        p2 = g2.port();
    }
    auto down = MakeSelective(
        {"127.0.0.1:" + std::to_string(p1), "127.0.0.1:" + std::to_string(p2)}, &added);
    Controller failed;
    failed.http_request().uri().SetHttpURL("/");
    down->CallMethod(nullptr, &failed, nullptr, nullptr, nullptr);
    ExpectTransportFailure(failed);
    ASSERT_NE(nullptr, failed.sub(0));
    EXPECT_EQ(failed.ErrorCode(), failed.sub(0)->ErrorCode());

    SelectiveChannel empty;
    ASSERT_EQ(0, empty.Init("la", nullptr));
    Controller none;
    empty.CallMethod(nullptr, &none, nullptr, nullptr, nullptr);
    EXPECT_EQ(kEChannel, none.ErrorCode());
    EXPECT_EQ(nullptr, none.sub(0));
    EXPECT_NE(0, SelectiveChannel().Init("rr", nullptr));
}

}  // namespace
}  // namespace rpc
