// Throughput of the local store beside raw file I/O of the same sizes on the same disk:
//   put: write a temporary container and register it; get: look up, read the slot, release.
//   raw write / raw read: the same bytes to and from plain files, without the store.
// Sizes: a full container of 16 x 8 MiB, and a single 1 MiB blocklet. No fsync on either side.
// The directory is $KESTRUN_BENCH_DIR, or /tmp. Counters p50_us and p99_us are per operation.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "cache-provider/local/local_storage_partition_manager.h"
#include "cache-provider/local/tests/local_test_util.h"
#include "client/reading_slot.h"

namespace {

using namespace kestrun::testing;
using Clock = std::chrono::steady_clock;
constexpr int64_t MiB = 1048576;

// All bench data sits under $KESTRUN_BENCH_DIR/kestrun-local-bench, or under /tmp: the store's
// partition in part/ and the plain files in raw/.
std::string benchDir() {
    const char* dir = std::getenv("KESTRUN_BENCH_DIR");
    return std::string(dir ? dir : "/tmp") + "/kestrun-local-bench";
}

// State shared by every benchmark thread and by the benchmarks that run one after another in the
// process: BM_Put leaves blocklet ids for BM_Get, and BM_RawWrite leaves file names for
// BM_RawRead. Index 1 of ids and rawFiles is the full-container case and index 0 the 1 MiB case,
// matching state.range(0).
struct Shared {
    std::mutex mutex;
    std::shared_ptr<LocalStoragePartitionManager> partition;
    // One counter serves puts and raw writes alike, so every container, file and blocklet id gets
    // a distinct number across threads and benchmarks.
    std::atomic<int64_t> next{0};
    std::vector<std::string> ids[2];       // registered blocklet ids per size
    std::vector<std::string> rawFiles[2];  // plain files written per size
    std::vector<double> latencies;
};
Shared gShared;

// Builds the partition once, under the mutex, for whichever thread asks first, after wiping part/
// so that ids from an earlier process are not found. Later benchmarks reuse it, which is how
// BM_Get sees what BM_Put registered. An init failure aborts, because no store benchmark can run
// without the partition.
LocalStoragePartitionManager& partition() {
    std::lock_guard<std::mutex> guard(gShared.mutex);
    if (!gShared.partition) {
        std::filesystem::remove_all(benchDir() + "/part");
        PartitionTuning tuning;
        tuning.startTimer = false;
        gShared.partition = std::make_shared<LocalStoragePartitionManager>(
            S(benchDir() + "/part"), int64_t{1} << 42, 0.8, 0.6, 0, tuning);
        if (gShared.partition->init() != 0) {
            std::abort();
        }
        gShared.partition->start();
    }
    return *gShared.partition;
}

// Sixteen 8 MiB blocklets fill one 128 MiB container exactly; otherwise there is one 1 MiB
// blocklet. With n = 5, a full container gets ids b5-0 through b5-15.
std::vector<BlockletSpec> specsFor(bool full, int64_t n) {
    std::vector<BlockletSpec> specs;
    const int count = full ? 16 : 1;
    for (int i = 0; i < count; ++i) {
        specs.push_back({"b" + std::to_string(n) + "-" + std::to_string(i),
                         static_cast<size_t>(full ? 8 * MiB : MiB)});
    }
    return specs;
}

// Each thread adds its own times; thread 0 then sorts everything gathered so far and picks the
// percentiles by index. With 64 samples, p50 is all[32] and p99 is all[63], since 64 * 99 / 100 =
// 63; the min keeps the index inside the vector.
void record(benchmark::State& state, std::vector<double>& mine) {
    std::lock_guard<std::mutex> guard(gShared.mutex);
    gShared.latencies.insert(gShared.latencies.end(), mine.begin(), mine.end());
    if (state.thread_index() == 0) {
        // Thread 0 reports what all threads recorded so far in this run.
        auto& all = gShared.latencies;
        if (!all.empty()) {
            std::sort(all.begin(), all.end());
            state.counters["p50_us"] = all[all.size() / 2];
            state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        }
    }
}

// Each iteration times writing a temporary container w<n> in the partition's temp path and
// registering its blocklets. Only registered containers are timed, and their ids are kept for
// BM_Get.
void BM_Put(benchmark::State& state) {
    const bool full = state.range(0) == 1;
    LocalStoragePartitionManager& p = partition();
    if (state.thread_index() == 0) {
        gShared.latencies.clear();
    }
    std::vector<double> mine;
    int64_t bytes = 0;
    for (auto _ : state) {
        const int64_t n = gShared.next++;
        auto specs = specsFor(full, n);
        const auto start = Clock::now();
        auto request = writeContainer(*p.getTmpPath() + "/w" + std::to_string(n), specs);
        if (p.registerBlocklets(S("bench"), request) != 0) {
            state.SkipWithError("register failed");
            break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        bytes += static_cast<int64_t>(specs.size() * specs[0].length);
        std::lock_guard<std::mutex> guard(gShared.mutex);
        for (const auto& s : specs) {
            gShared.ids[full ? 1 : 0].push_back(s.id);
        }
    }
    state.SetBytesProcessed(bytes);
    record(state, mine);
}

// Each iteration times the lookup, the open, a pread of exactly the slot's bytes at the slot's
// offset, and the releaseReadLock that pairs with the lookup. The ids are copied once under the
// mutex, so puts made later are not seen.
void BM_Get(benchmark::State& state) {
    const bool full = state.range(0) == 1;
    LocalStoragePartitionManager& p = partition();
    if (state.thread_index() == 0) {
        gShared.latencies.clear();
    }
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> guard(gShared.mutex);
        ids = gShared.ids[full ? 1 : 0];
    }
    if (ids.empty()) {
        state.SkipWithError("run BM_Put first");
        return;
    }
    std::vector<char> buffer(full ? 8 * MiB : MiB);
    std::vector<double> mine;
    int64_t bytes = 0;
    // Each thread starts at its own index and steps through the ids in turn; with 8 threads,
    // thread 3 reads ids[3], ids[4] and onward, modulo the count.
    size_t i = state.thread_index();
    for (auto _ : state) {
        const std::string& id = ids[i++ % ids.size()];
        const auto start = Clock::now();
        auto slot = p.getBlockletIndexing(S(id));
        if (!slot) {
            state.SkipWithError("lookup failed");
            break;
        }
        int fd = ::open(slot->getPath()->c_str(), O_RDONLY);
        ssize_t n = ::pread(fd, buffer.data(), slot->getSize(), slot->getOffset());
        ::close(fd);
        p.releaseReadLock(slot);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
    record(state, mine);
}

// Writes the same bytes through the same writeContainer helper as BM_Put, but into plain files
// r<n> under raw/ with no registration, so the gap between the two is the store's own cost.
void BM_RawWrite(benchmark::State& state) {
    const bool full = state.range(0) == 1;
    const std::string dir = benchDir() + "/raw";
    std::filesystem::create_directories(dir);
    if (state.thread_index() == 0) {
        gShared.latencies.clear();
    }
    std::vector<double> mine;
    int64_t bytes = 0;
    for (auto _ : state) {
        const int64_t n = gShared.next++;
        auto specs = specsFor(full, n);
        const auto start = Clock::now();
        const std::string file = dir + "/r" + std::to_string(n);
        writeContainer(file, specs);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        bytes += static_cast<int64_t>(specs.size() * specs[0].length);
        std::lock_guard<std::mutex> guard(gShared.mutex);
        gShared.rawFiles[full ? 1 : 0].push_back(file);
    }
    state.SetBytesProcessed(bytes);
    record(state, mine);
}

void BM_RawRead(benchmark::State& state) {
    const bool full = state.range(0) == 1;
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> guard(gShared.mutex);
        files = gShared.rawFiles[full ? 1 : 0];
    }
    if (files.empty()) {
        state.SkipWithError("run BM_RawWrite first");
        return;
    }
    std::vector<char> buffer(full ? 8 * MiB : MiB);
    if (state.thread_index() == 0) {
        gShared.latencies.clear();
    }
    std::vector<double> mine;
    int64_t bytes = 0;
    size_t i = state.thread_index();
    for (auto _ : state) {
        // k / 16 picks the file and k % 16 picks the 8 MiB slot inside it, so k = 37 reads file 2
        // at 40 MiB. For 1 MiB files the offset is 0, so sixteen iterations in a row read the same
        // file.
        const size_t k = i++;
        const std::string& file = files[(k / 16) % files.size()];
        const auto start = Clock::now();
        int fd = ::open(file.c_str(), O_RDONLY);
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(),
                            full ? static_cast<int64_t>(k % 16) * 8 * MiB : 0);
        ::close(fd);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        bytes += n > 0 ? n : 0;
    }
    state.SetBytesProcessed(bytes);
    record(state, mine);
}

// Argument 1: full containers of 16 x 8 MiB (few iterations: 128 MiB each); 0: single 1 MiB
// blocklets.
#define KESTRUN_LOCAL_BENCH(fn, fullIterations, smallIterations)                              \
    BENCHMARK(fn)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->Iterations(fullIterations); \
    BENCHMARK(fn)->Arg(0)->Threads(1)->Threads(8)->UseRealTime()->Iterations(smallIterations)
// Benchmarks run in registration order, so each read benchmark comes after the write that leaves
// its ids or files; a read benchmark that finds none skips with an error.
KESTRUN_LOCAL_BENCH(BM_RawWrite, 2, 64);
KESTRUN_LOCAL_BENCH(BM_Put, 2, 64);
KESTRUN_LOCAL_BENCH(BM_RawRead, 32, 256);
KESTRUN_LOCAL_BENCH(BM_Get, 32, 256);

}  // namespace

BENCHMARK_MAIN();
