// The distributed cache's replica readers, all in one run:
// - short-circuit reads through LocalReplicaReader in 1 MiB pieces from a container of eight
//   8 MiB blocklets on this node, beside a raw pread of the same container file in the same
//   pieces (the reader should reach at least 90% of it; the file is in the page cache for both);
// - RemoteReplicaReader reading four 8 MiB blocklets in 1 MiB pieces from one cache-node-server
//   over loopback, with read-ahead (the stream's read size: each read pre-reads the next range)
//   and without, beside the plain-channel figure of the download benchmark against the same node
//   (with read-ahead the reader should reach at least 80% of it).
// Not run in CI.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache-provider/dist/bench/cache_node_bench_run.h"
#include "cache-provider/dist/dist_cache_connector.h"
#include "cache-provider/dist/replica/local_replica_reader.h"
#include "cache-provider/dist/replica/remote_replica_reader.h"
#include "cache-provider/local/local_storage_partition_manager.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "client/memory_buffer_manager.h"
#include "client/reading_slot.h"
#include "common/inode_info.h"
#include "testing/cache_node/fake_cache_node.h"
#include "testing/cache_node/tests/cache_test_dir.h"

namespace {

using kestrun::bench::CacheNodeBenchRun;
using kestrun::bench::kBenchBlocklet;
using kestrun::bench::kBenchRead;

constexpr int kLocalBlocklets = 8;
constexpr int kRemoteBlocklets = 4;

std::shared_ptr<DistCacheConnector> benchConnector() {
    auto connector = std::make_shared<DistCacheConnector>();
    auto options = std::make_shared<CacheConnectorOptions>();
    options->rpcTimeoutMs = 30000;
    options->bufferManager =
        std::make_shared<MemoryBufferManager>(MemoryBufferManager::kMinCapacity, 0.9f);
    connector->init(options);
    return connector;
}

std::shared_ptr<ReadCacheContext> benchContext(int64_t fileSize, int32_t readSize) {
    auto inode = std::make_shared<InodeInfo>();
    inode->fileId = S("f1");
    inode->size = fileSize;
    auto header = ClientCallBase::make_request_header(S("bench"), S("ns1"));
    return std::make_shared<ReadCacheContext>(inode, 0, header, false, readSize, nullptr);
}

// An in-process node holding the local blocklets in one container, with the slots a location
// fetcher would hand the reader.
struct LocalRun {
    kestrun::testing::CacheTestDir dir;
    std::unique_ptr<kestrun::testing::FakeCacheNode> node;
    std::vector<BlockletLocationInfoPtr> locations;
    std::string container;
    bool ok = false;

    LocalRun() {
        kestrun::testing::FakeCacheNodeOptions o;
        o.dataDir = dir / "node";
        node = std::make_unique<kestrun::testing::FakeCacheNode>(o);
        std::vector<std::pair<std::string, std::string>> blocklets;
        for (int i = 0; i < kLocalBlocklets; ++i) {
            blocklets.emplace_back("f1-" + std::to_string(i),
                                   kestrun::testing::cachetest::pattern(kBenchBlocklet, i + 1));
        }
        if (!node->seedBlocklets(blocklets)) return;
        for (const auto& [id, bytes] : blocklets) {
            StringPtr thumbnail;
            auto slot = node->partition().getBlockletIndexing(S(id), thumbnail);
            if (!slot || !slot->getPath() || slot->getSize() != kBenchBlocklet) return;
            auto loc = std::make_shared<BlockletLocationInfo>();
            loc->shortCircuit = true;
            loc->slot = slot;
            locations.push_back(loc);
        }
        container = *locations.front()->slot->getPath();
        ok = true;
    }
};

LocalRun& localRun() {
    static LocalRun r;
    return r;
}

CacheNodeBenchRun& remoteRun() {
    static CacheNodeBenchRun r("f1", kRemoteBlocklets);
    return r;
}

void BM_LocalReplicaReader1MiB(benchmark::State& state) {
    LocalRun& r = localRun();
    if (!r.ok) {
        state.SkipWithError("could not seed the local container");
        return;
    }
    auto connector = benchConnector();
    LocalReplicaReader reader(connector, benchContext(kLocalBlocklets * kBenchBlocklet, 0));
    std::string out(kBenchRead, '\0');
    int64_t reads = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLocalBlocklets; ++i) {
            const auto id = S("f1-" + std::to_string(i));
            for (int64_t off = 0; off < kBenchBlocklet; off += kBenchRead) {
                if (reader.read(id, r.locations[i], off, kBenchRead, out.data()) != 0) {
                    state.SkipWithError("short-circuit read failed");
                    return;
                }
                ++reads;
            }
        }
    }
    reader.close();
    state.SetBytesProcessed(reads * kBenchRead);
}
BENCHMARK(BM_LocalReplicaReader1MiB)->UseRealTime()->MinTime(2.0);

void BM_RawPread1MiB(benchmark::State& state) {
    LocalRun& r = localRun();
    if (!r.ok) {
        state.SkipWithError("could not seed the local container");
        return;
    }
    const int fd = ::open(r.container.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("could not open the container");
        return;
    }
    std::string out(kBenchRead, '\0');
    int64_t reads = 0;
    for (auto _ : state) {
        for (const auto& loc : r.locations) {
            for (int64_t off = 0; off < kBenchBlocklet; off += kBenchRead) {
                if (::pread(fd, out.data(), kBenchRead, loc->slot->getOffset() + off) != kBenchRead) {
                    state.SkipWithError("pread failed");
                    ::close(fd);
                    return;
                }
                ++reads;
            }
        }
    }
    ::close(fd);
    state.SetBytesProcessed(reads * kBenchRead);
}
BENCHMARK(BM_RawPread1MiB)->UseRealTime()->MinTime(2.0);

// Reads every remote blocklet in 1 MiB pieces; `readAhead` sets the stream's read size.
void remoteReads(benchmark::State& state, bool readAhead) {
    CacheNodeBenchRun& r = remoteRun();
    if (!r.ok) {
        state.SkipWithError("cache-node-server did not start or take the blocklets");
        return;
    }
    auto connector = benchConnector();
    auto context = benchContext(kRemoteBlocklets * kBenchBlocklet,
                                readAhead ? static_cast<int32_t>(kBenchRead) : 0);
    auto window = std::make_shared<BlockletLocationList>();
    for (int i = 0; i < kRemoteBlocklets; ++i) {
        auto loc = std::make_shared<BlockletLocationInfo>();
        loc->cachedRemote = true;
        loc->locations = std::make_shared<StringPtrList>(1, S(r.host()));
        window->push_back(loc);
    }
    std::string out(kBenchRead, '\0');
    int64_t reads = 0;
    for (auto _ : state) {
        RemoteReplicaReader reader(connector, context);
        reader.updateLocationInfo(window, 0);
        for (int i = 0; i < kRemoteBlocklets; ++i) {
            const auto id = S("f1-" + std::to_string(i));
            for (int64_t off = 0; off < kBenchBlocklet; off += kBenchRead) {
                if (reader.read(i, id, off, kBenchRead, out.data()) != 0) {
                    state.SkipWithError("remote read failed");
                    return;
                }
                ++reads;
            }
        }
        reader.close();
    }
    state.SetBytesProcessed(reads * kBenchRead);
}

void BM_RemoteReplicaReaderReadAhead1MiB(benchmark::State& state) { remoteReads(state, true); }
BENCHMARK(BM_RemoteReplicaReaderReadAhead1MiB)->UseRealTime()->MinTime(3.0);

void BM_RemoteReplicaReaderNoReadAhead1MiB(benchmark::State& state) { remoteReads(state, false); }
BENCHMARK(BM_RemoteReplicaReaderNoReadAhead1MiB)->UseRealTime()->MinTime(3.0);

void BM_PlainChannel1MiB(benchmark::State& state) {
    kestrun::bench::plainChannelPass(state, remoteRun(), "f1-0");
}
BENCHMARK(BM_PlainChannel1MiB)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
