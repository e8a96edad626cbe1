// Sequential 1 MiB reads of an 8 MiB blocklet through ClientDownloadCall, each read pre-reading
// the next range, from one cache-node-server over loopback; beside them, plain rpc::Channel
// calls to the same node that download the same 1 MiB ranges through a raw stub and copy them
// out once. The call should reach at least 80% of the plain figure. Not run in CI.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache-provider/dist/call/transfer_download_calls.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "client/memory_buffer_manager.h"
#include "common/generated/sts_close_transmit_request_proto.h"
#include "common/generated/sts_download_blocklet_request_proto.h"
#include "testing/cache_node/cache_node_process.h"
#include "testing/cache_node/tests/cache_node_client.h"
#include "testing/test_paths.h"

namespace {

using namespace kestrun::testing;
using namespace kestrun::testing::cachetest;

constexpr int64_t kBlocklet = 8 << 20;
constexpr int64_t kRead = 1 << 20;

struct NodeRun {
    std::string dir;
    std::unique_ptr<CacheNodeProcess> process;
    NodeClient client;
    std::shared_ptr<DistCacheConnector> connector;
    bool ok = false;

    NodeRun() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dist-bench-XXXXXX").string();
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
        const std::string bytes = pattern(kBlocklet, 1);
        for (int64_t off = 0; off < kBlocklet; off += kRead) {
            if (client.transfer(3, transmitFrame("777-0", static_cast<int32_t>(off),
                                                 bytes.substr(off, kRead), false), 1).code != 0) {
                return;
            }
        }
        if (client.transfer(4, headerOnly<pt::StsCloseTransmitRequestProto>(), 1).code != 0) {
            return;
        }
        connector = std::make_shared<DistCacheConnector>();
        auto options = std::make_shared<CacheConnectorOptions>();
        options->rpcTimeoutMs = 30000;
        options->bufferManager =
            std::make_shared<MemoryBufferManager>(MemoryBufferManager::kMinCapacity, 0.9f);
        connector->init(options);
        ok = true;
    }
    ~NodeRun() {
        process.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

NodeRun& run() {
    static NodeRun r;
    return r;
}

void BM_DownloadCallPreRead1MiB(benchmark::State& state) {
    NodeRun& r = run();
    if (!r.ok) {
        state.SkipWithError("cache-node-server did not start or take the blocklet");
        return;
    }
    auto header = ClientCallBase::make_request_header(S(std::string("bench")), S(std::string("ns1")));
    auto context = std::make_shared<ReadCacheContext>(nullptr, 0, header, false, 0, nullptr);
    const auto id = S(std::string("777-0"));
    std::string out(kRead, '\0');
    int64_t reads = 0;
    for (auto _ : state) {
        auto call = std::make_shared<ClientDownloadCall>(
            r.connector, S(r.process->address() + "#11"), context);
        call->preRead(0, id, 0, kRead);
        for (int64_t off = 0; off < kBlocklet; off += kRead) {
            if (call->getBuffer(0, id, off, kRead, out.data()) != 0) {
                state.SkipWithError("read failed");
                return;
            }
            ++reads;
            if (off + kRead < kBlocklet) call->preRead(0, id, off + kRead, kRead);
        }
        call->close();
    }
    state.SetBytesProcessed(reads * kRead);
}
BENCHMARK(BM_DownloadCallPreRead1MiB)->UseRealTime()->MinTime(3.0);

void BM_PlainChannel1MiB(benchmark::State& state) {
    NodeRun& r = run();
    if (!r.ok) {
        state.SkipWithError("cache-node-server did not start or take the blocklet");
        return;
    }
    std::vector<std::string> requests;
    for (int64_t off = 0; off < kBlocklet; off += kRead) {
        pt::StsDownloadBlockletRequestProto q;
        q.setRequestHeaderData(header());
        q.setBlockletId(S(std::string("777-0")));
        q.setOffset(off);
        q.setLength(kRead);
        requests.push_back(*q.encode());
    }
    int64_t reads = 0;
    for (auto _ : state) {
        for (const auto& q : requests) {
            auto reply = r.client.transfer(5, q, 2);
            if (reply.code != 0 || static_cast<int64_t>(reply.body.size()) != kRead) {
                state.SkipWithError("download failed");
                return;
            }
            ++reads;
        }
    }
    state.SetBytesProcessed(reads * kRead);
}
BENCHMARK(BM_PlainChannel1MiB)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
