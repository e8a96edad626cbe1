// Range downloads of 8 MiB (transfer method 5) from one cache-node-server over loopback through a
// raw stub, beside plain rpc::Channel calls answered with an 8 MiB attachment by the echo service
// in the same run. The fake should reach at least 80% of the plain figure, so that it never
// bounds the cache benchmarks built on it. Not run in CI.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/generated/sts_close_transmit_request_proto.h"
#include "common/generated/sts_download_blocklet_request_proto.h"
#include "rpc/server.h"
#include "rpc/tests/echo_service.h"
#include "testing/cache_node/cache_node_process.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_node_client.h"
#include "testing/test_paths.h"

namespace {

using namespace kestrun::testing;
using namespace kestrun::testing::cachetest;

constexpr int64_t kBlocklet = 8 << 20;

struct NodeRun {
    std::string dir;
    std::unique_ptr<CacheNodeProcess> process;
    NodeClient client;
    std::string request;
    bool ok = false;

    NodeRun() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cache-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            return;
        }
        dir = tmpl;
        CacheNodeProcessOptions o;
        o.program = kestrun_test::TestPaths::inBuild("testing/cache_node/cache-node-server");
        o.dataDir = dir + "/data";
        process = std::make_unique<CacheNodeProcess>(o);
        if (!process->start() || !client.connect(process->address(), 30000)) {
            return;
        }
        // One 8 MiB blocklet, sent in 1 MiB pieces and registered by the close.
        const std::string bytes = pattern(kBlocklet, 1);
        for (int64_t off = 0; off < kBlocklet; off += 1 << 20) {
            const bool end = off + (1 << 20) >= kBlocklet;
            if (client.transfer(3, transmitFrame("777-0", static_cast<int32_t>(off),
                                                 bytes.substr(off, 1 << 20), end), 1).code != 0) {
                return;
            }
        }
        if (client.transfer(4, headerOnly<pt::StsCloseTransmitRequestProto>(), 1).code != 0) {
            return;
        }
        pt::StsDownloadBlockletRequestProto r;
        r.setRequestHeaderData(header());
        r.setBlockletId(S(std::string("777-0")));
        r.setOffset(0);
        r.setLength(kBlocklet);
        request = *r.encode();
        ok = true;
    }
    ~NodeRun() {
        process.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_CacheNodeDownload8MiB(benchmark::State& state) {
    static NodeRun run;
    if (!run.ok) {
        state.SkipWithError("cache-node-server did not start or take the blocklet");
        return;
    }
    for (auto _ : state) {
        auto r = run.client.transfer(5, run.request, 2);
        if (r.code != 0 || static_cast<int64_t>(r.body.size()) != kBlocklet) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBlocklet);
}
BENCHMARK(BM_CacheNodeDownload8MiB)->UseRealTime()->MinTime(3.0);

// The same node in this process, to tell the node's own cost from the process boundary's.
void BM_InProcessNodeDownload8MiB(benchmark::State& state) {
    // Removed at exit, after the node (constructed later, destroyed first).
    static struct Dir {
        std::string path;
        Dir() {
            std::string tmpl =
                (std::filesystem::temp_directory_path() / "cache-bench-XXXXXX").string();
            path = ::mkdtemp(tmpl.data()) == nullptr ? std::string() : tmpl;
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } dir;
    static FakeCacheNode node({.dataDir = dir.path + "/data"});
    static NodeClient client;
    static bool ok = node.seedBlocklets({{"777-0", pattern(kBlocklet, 1)}}) &&
                     client.connect(node.address(), 30000);
    if (!ok) {
        state.SkipWithError("node did not take the blocklet");
        return;
    }
    pt::StsDownloadBlockletRequestProto r;
    r.setRequestHeaderData(header());
    r.setBlockletId(S(std::string("777-0")));
    const std::string request = *r.encode();
    node.setJournalLimit(0);
    for (auto _ : state) {
        auto reply = client.transfer(5, request, 2);
        if (reply.code != 0 || static_cast<int64_t>(reply.body.size()) != kBlocklet) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBlocklet);
}
BENCHMARK(BM_InProcessNodeDownload8MiB)->UseRealTime()->MinTime(3.0);

void BM_PlainChannel8MiBReply(benchmark::State& state) {
    static rpc::test::EchoServiceImpl service;
    static rpc::Server server;
    static rpc::Channel channel;
    static bool started = [] {
        server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE);
        server.Start("127.0.0.1:0", nullptr);
        rpc::ChannelOptions opts;
        opts.timeout_ms = 30000;
        return channel.Init(server.listen_address().ToString().c_str(), &opts) == 0;
    }();
    if (!started) {
        state.SkipWithError("echo server did not start");
        return;
    }
    rpc::test::EchoService_Stub stub(&channel);
    rpc::test::EchoRequest req;
    req.set_reply_attachment_size(kBlocklet);
    rpc::test::EchoResponse resp;
    for (auto _ : state) {
        rpc::Controller cntl;
        stub.Echo(&cntl, &req, &resp, nullptr);
        if (cntl.Failed() || static_cast<int64_t>(cntl.response_attachment().size()) != kBlocklet) {
            state.SkipWithError("echo failed");
            break;
        }
        // The same copy out of the attachment as the download's client makes.
        benchmark::DoNotOptimize(cntl.response_attachment().to_string());
    }
    state.SetBytesProcessed(state.iterations() * kBlocklet);
}
BENCHMARK(BM_PlainChannel8MiBReply)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
