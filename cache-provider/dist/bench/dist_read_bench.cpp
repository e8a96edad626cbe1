// Sequential reads of a 1 GiB file through the "dist" connector's location fetcher and blocklet
// reader, as the object-store reader drives them (one location window of 16 blocklets at a time,
// 1 MiB reads with the stream's read-ahead), in one run:
// - the file's 128 blocklets spread over three cache-node-server processes (blocklet i on node
//   i mod 3), beside the same file on one of them;
// - one reader, and four readers at once (each its own fetcher and reader over the whole file);
// - the two placements read in turns within each iteration, so that a change of the machine's
//   load between cases does not show as a difference between them.
// The namespace service is the in-process fake with the blocklet locations seeded. Prints MB/s
// per case and, after the run, the ratio of three nodes to one (goal: at least 1), and the mean
// time of a blocklet's first read against its other reads (a border the read-ahead does not
// cross shows as a slow first read). Not run in CI.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache-provider/dist/dist_cache_connector.h"
#include "client/blocklet_cache_io.h"
#include "client/client_call_base.h"
#include "client/kestrun_client.h"
#include "client/memory_buffer_manager.h"
#include "common/generated/sts_close_transmit_request_proto.h"
#include "common/inode_info.h"
#include "testing/cache_node/cache_node_process.h"
#include "testing/cache_node/tests/cache_node_client.h"
#include "testing/fake_services/fake_cache_namespace.h"
#include "testing/fake_services/fake_services.h"
#include "testing/test_paths.h"

namespace {

using namespace kestrun::testing;

constexpr int64_t kBlocklet = 8 << 20;
constexpr int64_t kRead = 1 << 20;
constexpr int kBlocklets = 128;  // 1 GiB
constexpr int kWindow = 16;
constexpr int kNodes = 3;
constexpr int kPerTransmit = 60;  // blocklets per transmit stream (a node takes at most 63)

// Time spent in reads, a blocklet's first read apart from the others.
struct ReadTiming {
    double firstUs = 0, otherUs = 0;
    int64_t first = 0, other = 0;
    void add(bool isFirst, double us) {
        if (isFirst) {
            firstUs += us;
            ++first;
        } else {
            otherUs += us;
            ++other;
        }
    }
    void merge(const ReadTiming& t) {
        firstUs += t.firstUs;
        otherUs += t.otherUs;
        first += t.first;
        other += t.other;
    }
};

// Three nodes, the fake namespace service, and the file "<id>" seeded once on one node ("1") and
// once spread over three ("3").
struct Rig {
    std::string dir;
    std::vector<std::unique_ptr<CacheNodeProcess>> nodes;
    FakeCacheNamespace cacheNs;
    FakeNamespaceService nss;
    std::shared_ptr<DistCacheConnector> connector;
    bool ok = false;

    Rig() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dist-read-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        std::vector<cachetest::NodeClient> clients(kNodes);
        for (int n = 0; n < kNodes; ++n) {
            CacheNodeProcessOptions o;
            o.program = kestrun_test::TestPaths::inBuild("testing/cache_node/cache-node-server");
            o.dataDir = dir + "/node" + std::to_string(n);
            nodes.push_back(std::make_unique<CacheNodeProcess>(o));
            if (!nodes.back()->start() || !clients[n].connect(nodes.back()->address(), 30000)) {
                return;
            }
        }
        cacheNs.install(nss);
        if (!seed("1", [](int) { return 0; }, clients) ||
            !seed("3", [](int i) { return i % kNodes; }, clients)) {
            return;
        }
        connector = std::make_shared<DistCacheConnector>();
        auto options = std::make_shared<CacheConnectorOptions>();
        options->nsRpcAddress = S(nss.address());
        options->rpcTimeoutMs = 30000;
        options->bufferManager = std::make_shared<MemoryBufferManager>(int64_t{512} << 20, 0.9f);
        connector->init(options);
        connector->start();
        ok = true;
    }
    ~Rig() {
        if (connector) connector->stop();
        nodes.clear();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    // Streams every blocklet of file `id` to the node `place` names, registering them in
    // transmit streams of kPerTransmit blocklets, and seeds their locations.
    template <typename Place>
    bool seed(const std::string& id, Place place, std::vector<cachetest::NodeClient>& clients) {
        std::vector<int> pending(kNodes, 0);
        std::vector<uint64_t> stream(kNodes, 1);
        for (int i = 0; i < kBlocklets; ++i) {
            const int n = place(i);
            const std::string blocklet = id + "-" + std::to_string(i);
            const std::string bytes = cachetest::pattern(kBlocklet, static_cast<uint32_t>(i + 1));
            for (int64_t off = 0; off < kBlocklet; off += kRead) {
                const auto at = static_cast<int32_t>(static_cast<uint32_t>(i * kBlocklet + off));
                const auto frame =
                    cachetest::transmitFrame(blocklet, at, bytes.substr(off, kRead), false);
                if (clients[n].transfer(3, frame, stream[n]).code != 0) return false;
            }
            if (++pending[n] == kPerTransmit && !closeStream(clients[n], stream[n], pending[n])) {
                return false;
            }
            cacheNs.seedLocations(id, i, {nodes[n]->address() + "#11"});
        }
        for (int n = 0; n < kNodes; ++n) {
            if (pending[n] > 0 && !closeStream(clients[n], stream[n], pending[n])) return false;
        }
        return true;
    }

    static bool closeStream(cachetest::NodeClient& client, uint64_t& stream, int& pending) {
        const bool closed =
            client.transfer(4, cachetest::headerOnly<kestrun::protocol::type::StsCloseTransmitRequestProto>(), stream)
                .code == 0;
        ++stream;
        pending = 0;
        return closed;
    }

    // Reads file `id` whole as the object-store reader does; false on a failed read. Adds the
    // microseconds of each blocklet's first read, and of the other reads, to `timing`.
    bool readFile(const std::string& id, ReadTiming& timing) {
        auto inode = std::make_shared<InodeInfo>();
        inode->fileId = S(id);
        inode->size = int64_t{kBlocklets} * kBlocklet;
        auto context = std::make_shared<ReadCacheContext>(
            inode, 0, ClientCallBase::make_request_header(S("bench"), S("ns1")), false,
            static_cast<int32_t>(kRead), std::make_shared<KestrunClient>());
        auto fetcher = connector->createBlockletLocationFetcher(context);
        auto reader = connector->createBlockletCacheReader(context);
        std::string out(kRead, '\0');
        bool good = fetcher && reader;
        for (int i = 0; good && i < kBlocklets; ++i) {
            if (i % kWindow == 0) {
                auto window = fetcher->getPreReadBlockletLocations(i, false);
                good = window && static_cast<int>(window->size()) >= kWindow;
                if (good) reader->updateLocationInfo(window, i);
            }
            const auto blocklet = S(id + "-" + std::to_string(i));
            for (int64_t off = 0; good && off < kBlocklet; off += kRead) {
                const auto start = std::chrono::steady_clock::now();
                good = reader->read(i, blocklet, off, kRead, out.data()) == 0;
                const double us = std::chrono::duration<double, std::micro>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                timing.add(off == 0, us);
            }
        }
        if (reader) reader->close();
        if (fetcher) fetcher->release();
        return good;
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

std::mutex gResultsMutex;
std::map<std::string, double> gMBps;  // "<nodes> nodes, <readers> readers" -> MB/s
std::map<std::string, ReadTiming> gTiming;

// Reads the file `readers` times at once; the seconds taken, or a negative value on a failed read.
double timedPass(Rig& r, const std::string& file, int readers, ReadTiming& timing) {
    std::atomic<bool> good{true};
    const auto start = std::chrono::steady_clock::now();
    std::vector<ReadTiming> perThread(static_cast<size_t>(readers));
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
            if (!r.readFile(file, perThread[static_cast<size_t>(t)])) good = false;
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& t : perThread) timing.merge(t);
    if (!good) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration reads the file on one node and the file on three, in turns (the order swapped
// every iteration), so that both see the same load of the machine.
void BM_DistSequentialRead(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("the nodes or the namespace service could not be set up");
        return;
    }
    const int readers = static_cast<int>(state.range(0));
    const std::string files[2] = {"1", "3"};
    double seconds[2] = {0, 0};
    ReadTiming timing[2];
    int64_t bytes = 0;
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const int f = (k + turn) % 2;
            const double s = timedPass(r, files[f], readers, timing[f]);
            if (s < 0) {
                state.SkipWithError("a cache read failed");
                return;
            }
            seconds[f] += s;
        }
        ++turn;
        bytes += int64_t{readers} * kBlocklets * kBlocklet;
    }
    state.SetBytesProcessed(2 * bytes);
    std::lock_guard<std::mutex> lock(gResultsMutex);
    for (int f = 0; f < 2; ++f) {
        const std::string key = files[f] + " nodes, " + std::to_string(readers) + " readers";
        gMBps[key] = bytes / seconds[f] / 1e6;
        gTiming[key] = timing[f];
        state.counters[files[f] + "_nodes_MBps"] = gMBps[key];
    }
}
BENCHMARK(BM_DistSequentialRead)
    ->ArgNames({"readers"})
    ->Arg(1)
    ->Arg(4)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const int readers : {1, 4}) {
        const std::string tail = " nodes, " + std::to_string(readers) + " readers";
        const auto one = gMBps.find("1" + tail);
        const auto three = gMBps.find("3" + tail);
        if (one == gMBps.end() || three == gMBps.end() || one->second <= 0) continue;
        std::printf("%d reader(s): 3 nodes %.0f MB/s, 1 node %.0f MB/s, ratio %.2f\n", readers,
                    three->second, one->second, three->second / one->second);
    }
    for (const auto& [key, t] : gTiming) {
        if (t.first == 0 || t.other == 0) continue;
        std::printf("%s: first read of a blocklet %.0f us, other reads %.0f us (mean)\n",
                    key.c_str(), t.firstUs / t.first, t.otherUs / t.other);
    }
    benchmark::Shutdown();
    return 0;
}
