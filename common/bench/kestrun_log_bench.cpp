// Throughput of the asynchronous file log: records per second from several threads into the
// rotating file logger, and the cost of a disabled verbose statement.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

#include "common/kestrun_log_message.h"
#include "common/kestrun_logging.h"

namespace {

KestrunFileLogging* gLogging = nullptr;

void setUpLogging() {
    if (gLogging != nullptr) {
        return;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "kestrun-log-bench").string();
    std::filesystem::remove_all(dir);
    KestrunLoggingConf conf;
    conf.logDir = std::make_shared<std::string>(dir);
    conf.programName = std::make_shared<std::string>("bench");
    conf.logSync = false;
    gLogging = new KestrunFileLogging();
    if (!gLogging->logInit(conf)) {
        abort();
    }
}

void BM_AsyncLogRecord(benchmark::State& state) {
    if (state.thread_index() == 0) {
        setUpLogging();
    }
    int64_t i = 0;
    for (auto _ : state) {
        KLOG(INFO) << "read path=/bucket/dir/file-" << i << " offset=" << (i * 4096)
                   << " len=4096 took " << 0.125 << "ms";
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        spdlog::default_logger()->flush();
    }
}
BENCHMARK(BM_AsyncLogRecord)->Threads(1)->Threads(4)->UseRealTime();

void BM_DisabledVerboseRecord(benchmark::State& state) {
    FLAGS_v = 0;
    int64_t i = 0;
    for (auto _ : state) {
        KVLOG(99) << "rpc call " << i;
        ++i;
        benchmark::DoNotOptimize(i);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledVerboseRecord)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
