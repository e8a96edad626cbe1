// GET of a 64 MiB body from a loopback server: the HTTP channel against libcurl, both on the same
// server in the same run, each reusing its keep-alive connection. Throughput is reported as MB/s.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/http_header.h"
#include "rpc/settings.h"
#include "rpc/tests/http_test_server.h"

namespace {

constexpr size_t kBodySize = 64 * 1024 * 1024;

rpc_test::HttpTestServer& Server() {
    static auto body = std::make_shared<const std::string>(kBodySize, 'b');
    static rpc_test::HttpTestServer server([](const rpc_test::RecordedRequest&) {
        rpc_test::TestReply t;
        t.shared_body = body;
        return t;
    });
    return server;
}

void SetRate(benchmark::State& state) {
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBodySize / 1e6, benchmark::Counter::kIsRate);
}

void BM_HttpChannelGet64MiB(benchmark::State& state) {
    rpc::GetSettings().max_body_size = 1LL << 30;
    rpc::Channel channel;
    rpc::ChannelOptions options;
    options.protocol = rpc::PROTOCOL_HTTP;
    options.timeout_ms = 30000;
    options.connect_timeout_ms = 1000;
    if (channel.Init(Server().address().c_str(), &options) != 0) {
        state.SkipWithError("channel init failed");
        return;
    }
    const std::string url = Server().url() + "/big";
    for (auto _ : state) {
        rpc::Controller cntl;
        cntl.http_request().uri().SetHttpURL(url);
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        if (cntl.Failed() || cntl.response_attachment().size() != kBodySize) {
            state.SkipWithError(cntl.ErrorText().c_str());
            return;
        }
        benchmark::DoNotOptimize(cntl.response_attachment().size());
    }
    SetRate(state);
}

size_t AppendToString(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// state.range(0): libcurl's receive buffer size (0: its default).
void BM_CurlGet64MiB(benchmark::State& state) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    const std::string url = Server().url() + "/big";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    if (state.range(0) > 0) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, long(state.range(0)));
    for (auto _ : state) {
        body.clear();  // capacity is kept: the fairest case for libcurl
        CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200 || body.size() != kBodySize) {
            state.SkipWithError(curl_easy_strerror(rc));
            break;
        }
        benchmark::DoNotOptimize(body.data());
    }
    curl_easy_cleanup(curl);
    SetRate(state);
}

BENCHMARK(BM_HttpChannelGet64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlGet64MiB)->Arg(0)->Arg(512 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
