// Sequential 1 MiB reads of an 8 MiB blocklet through ClientDownloadCall, each read pre-reading
// the next range, from one cache-node-server over loopback; beside them, plain rpc::Channel
// calls to the same node that download the same 1 MiB ranges through a raw stub and copy them
// out once. The call should reach at least 80% of the plain figure. Not run in CI.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cache-provider/dist/bench/cache_node_bench_run.h"
#include "cache-provider/dist/call/transfer_download_calls.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "client/memory_buffer_manager.h"

namespace {

using kestrun::bench::kBenchBlocklet;
using kestrun::bench::kBenchRead;

constexpr int64_t kBlocklet = kBenchBlocklet;
constexpr int64_t kRead = kBenchRead;

// The node holding blocklet "777-0", and a connector for the calls.
struct NodeRun : kestrun::bench::CacheNodeBenchRun {
    std::shared_ptr<DistCacheConnector> connector;

    NodeRun() : CacheNodeBenchRun("777", 1) {
        connector = std::make_shared<DistCacheConnector>();
        auto options = std::make_shared<CacheConnectorOptions>();
        options->rpcTimeoutMs = 30000;
        options->bufferManager =
            std::make_shared<MemoryBufferManager>(MemoryBufferManager::kMinCapacity, 0.9f);
        connector->init(options);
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
    kestrun::bench::plainChannelPass(state, run(), "777-0");
}
BENCHMARK(BM_PlainChannel1MiB)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
