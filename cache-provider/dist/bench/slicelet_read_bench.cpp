// Slicelet reads per second: whole 64 KiB files read through SliceletReader from the ring's
// owner, with a ring of three fake cache nodes beside a ring of one, by 1 and 4 reading threads.
// The nodes run in this process (FakeCacheNode, loopback RPC) and each holds every file, so the
// two rings differ only in how the reads spread over the nodes. Not run in CI.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/slicelet_reader.h"
#include "client/memory_buffer_manager.h"
#include "common/inode_info.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"

namespace {

// Each benchmark iteration reads one whole file; the index wraps after the 512th.
constexpr int kFiles = 512;
// 64 << 10 = 65536 bytes, the size of every seeded slicelet and of every read.
constexpr int64_t kFileBytes = 64 << 10;

std::string nameOf(int i) { return "qor://bench/slicelets/f" + std::to_string(i); }

// Built once and shared by all benchmark threads and both benchmarks through setup().
struct SliceletBenchSetup {
    kestrun::testing::CacheTestDir dir;
    std::unique_ptr<kestrun::testing::FakeCacheCluster> cluster;
    std::shared_ptr<DistCacheConnector> connector;
    std::unique_ptr<SliceletReader> oneNode;
    std::unique_ptr<SliceletReader> threeNodes;
    std::vector<std::shared_ptr<InodeInfo>> files;

    SliceletBenchSetup() {
        cluster = std::make_unique<kestrun::testing::FakeCacheCluster>(dir.str(), 3);
        for (size_t n = 0; n < cluster->size(); ++n) {
            cluster->node(n).setJournalLimit(0);
        }
        std::string bytes(static_cast<size_t>(kFileBytes), '\0');
        for (int i = 0; i < kFiles; ++i) {
            // The content differs per file: byte b of file i is (b * 7 + i) truncated to a char,
            // so byte 2 of file 1 is 15.
            for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>(b * 7 + i);
            // Every node gets every file, so either ring can serve any read.
            for (size_t n = 0; n < cluster->size(); ++n) {
                cluster->node(n).seedSlicelet(nameOf(i), "e", bytes);
            }
            auto inode = std::make_shared<InodeInfo>();
            inode->fileName = S(nameOf(i));
            // The etag matches the one seeded on the nodes ("e").
            inode->etag = S("e");
            inode->size = kFileBytes;
            files.push_back(inode);
        }
        connector = std::make_shared<DistCacheConnector>();
        auto options = std::make_shared<CacheConnectorOptions>();
        options->rpcTimeoutMs = 30000;
        options->bufferManager =
            std::make_shared<MemoryBufferManager>(MemoryBufferManager::kMinCapacity, 0.9f);
        connector->init(options);
        auto addresses = cluster->addresses();
        oneNode = std::make_unique<SliceletReader>(connector);
        // This ring holds only the first node's address.
        oneNode->updateNodes(std::make_shared<StringPtrList>(StringPtrList{S(addresses[0])}));
        threeNodes = std::make_unique<SliceletReader>(connector);
        auto all = std::make_shared<StringPtrList>();
        for (const auto& a : addresses) all->push_back(S(a));
        // This ring holds all three addresses.
        threeNodes->updateNodes(all);
    }
};

SliceletBenchSetup& setup() {
    // A function-local static is built on the first call, once, even when several threads call at
    // the same time.
    static SliceletBenchSetup s;
    return s;
}

void sliceletReads(benchmark::State& state, bool three) {
    SliceletBenchSetup& s = setup();
    SliceletReader& reader = three ? *s.threeNodes : *s.oneNode;
    std::vector<char> buffer(static_cast<size_t>(kFileBytes));
    // Threads start 97 files apart, so thread 3 starts at file 291.
    int i = state.thread_index() * 97;
    int64_t failed = 0;
    for (auto _ : state) {
        // For example, thread 0 reads files 0 to 511 and then starts again at 0.
        const auto& file = s.files[static_cast<size_t>(i++ % kFiles)];
        // A non-zero result counts as a failure, and the loop goes on.
        if (reader.read(file, 0, kFileBytes, buffer.data()) != 0) ++failed;
    }
    // Failures are reported once, after timing, by marking the whole run as an error.
    if (failed > 0) state.SkipWithError("a slicelet read failed");
    state.SetItemsProcessed(state.iterations());
    // Bytes per run are iterations × 65536.
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_SliceletRead64KiB_OneNode(benchmark::State& state) { sliceletReads(state, false); }
// Wall time is measured because threads run in parallel. Each thread count (1 and 4) is registered
// as its own run of at least 2 s.
BENCHMARK(BM_SliceletRead64KiB_OneNode)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);

void BM_SliceletRead64KiB_ThreeNodes(benchmark::State& state) { sliceletReads(state, true); }
BENCHMARK(BM_SliceletRead64KiB_ThreeNodes)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
