// Hadoop IPC calls per second and p99 latency of an echo method on 1 and 8 loopback connections
// (one per benchmark thread, synchronous calls), beside the same echo over "vaviz_std".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "echo.pb.h"
#include "rpc/channel.h"
#include "rpc/hadoop/hadoop_rpc_protocol.h"
#include "rpc/hadoop/tests/hadoop_test_services.h"
#include "rpc/hadoop/tests/raw_ipc_client.h"
#include "rpc/server.h"
#include "rpc/tests/echo_service.h"

namespace rpc::hadoop_test {
namespace {

// One server on a free loopback port serves both the Hadoop IPC echo and the vaviz_std echo, so
// both benchmarks reach the same process; port 0 lets the system pick, and listen_address reports
// the choice.
struct BenchServer {
    EchoService echo;
    rpc::test::EchoServiceImpl vaviz_echo;
    Server server;
    int port = 0;

    BenchServer() {
        policy::RegisterHadoopRpcProtocol();
        server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE);
        server.AddService(&vaviz_echo, SERVER_DOESNT_OWN_SERVICE);
        server.Start("127.0.0.1:0", nullptr);
        port = server.listen_address().port;
    }
};

// Built on first use by any benchmark thread and never destroyed, so it outlives every run.
BenchServer& TheServer() {
    static BenchServer* s = new BenchServer();
    return *s;
}

// Latencies of all threads of one run, for the p99.
struct Latencies {
    std::mutex mu;
    std::vector<int64_t> us;
    void Add(const std::vector<int64_t>& v) {
        std::lock_guard<std::mutex> lock(mu);
        us.insert(us.end(), v.begin(), v.end());
    }
    double P99AndClear() {
        std::lock_guard<std::mutex> lock(mu);
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        // The p99 is the sample at index size*99/100 of the sorted list: with 1000 samples, index
        // 990.
        double p = static_cast<double>(us[us.size() * 99 / 100]);
        // Clearing lets the next run, e.g. the 8-thread one after the 1-thread one, start from an
        // empty list.
        us.clear();
        return p;
    }
};

Latencies g_latencies;

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Report(benchmark::State& state, const std::vector<int64_t>& lat) {
    g_latencies.Add(lat);
    // Each thread reports its own iterations; the library sums them over the threads.
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Thread 0 reports after the others added theirs (they all end the loop together).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.counters["p99_us"] = g_latencies.P99AndClear();
    }
}

void BM_HadoopIpcEcho(benchmark::State& state) {
    // Each benchmark thread opens its own connection, so the 8-thread run uses 8 connections.
    RawIpcClient client(TheServer().port);
    dozurovera::EchoRequestProto req;
    req.set_message("ping");
    // The preamble and context frame go once per connection; the call frame is built once and
    // resent on every iteration.
    client.Send(kPreamble + ContextFrame("bench"));
    std::string frame = CallFrame(1, "com.brpc.common.EchoProtocolPB", "echo", req);
    std::vector<int64_t> lat;
    for (auto _ : state) {
        int64_t t0 = NowUs();
        // The latency covers sending the frame and reading its reply; a failed call stops this
        // thread's loop, but its samples are still reported.
        if (!client.Send(frame) || !client.ReadReply()) {
            state.SkipWithError("call failed");
            break;
        }
        lat.push_back(NowUs() - t0);
    }
    Report(state, lat);
}

void BM_VavizStdEcho(benchmark::State& state) {
    Channel ch;
    ChannelOptions o;
    o.timeout_ms = 5000;
    ch.Init(("127.0.0.1:" + std::to_string(TheServer().port)).c_str(), &o);
    rpc::test::EchoService_Stub stub(&ch);
    rpc::test::EchoRequest req;
    req.set_message("ping");
    std::vector<int64_t> lat;
    for (auto _ : state) {
        // A fresh Controller for each call, since it holds the state of one call.
        Controller cntl;
        rpc::test::EchoResponse resp;
        int64_t t0 = NowUs();
        stub.Echo(&cntl, &req, &resp, nullptr);
        if (cntl.Failed()) {
            state.SkipWithError("call failed");
            break;
        }
        lat.push_back(NowUs() - t0);
    }
    Report(state, lat);
}

// UseRealTime measures wall-clock time, which includes the waits for the server's replies.
BENCHMARK(BM_HadoopIpcEcho)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_VavizStdEcho)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace rpc::hadoop_test

BENCHMARK_MAIN();
