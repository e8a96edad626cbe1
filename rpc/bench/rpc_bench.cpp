// Loopback throughput of the "vaviz_std" channel and server: small calls from 8 client threads
// over one shared connection, and 1 MiB attachments echoed back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "rpc/settings.h"
#include "rpc/tests/echo_service.h"

namespace {

struct Loopback {
    rpc::test::EchoServiceImpl service;
    rpc::Server server;
    rpc::Channel channel;

    Loopback() {
        if (const char* n = getenv("RPC_BENCH_IO_THREADS")) {
            rpc::GetSettings().io_threads.store(atoi(n));
        }
        server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE);
        server.Start("127.0.0.1:0", nullptr);
        rpc::ChannelOptions opts;
        opts.timeout_ms = 10000;
        channel.Init(server.listen_address().ToString().c_str(), &opts);
    }
};

Loopback& Shared() {
    static Loopback* lb = new Loopback();
    return *lb;
}

void BM_SmallCallRoundTrip(benchmark::State& state) {
    Loopback& lb = Shared();
    rpc::test::EchoService_Stub stub(&lb.channel);
    rpc::test::EchoRequest req;
    req.set_message("ping");
    rpc::test::EchoResponse resp;
    for (auto _ : state) {
        rpc::Controller cntl;
        stub.Echo(&cntl, &req, &resp, nullptr);
        if (cntl.Failed()) state.SkipWithError(cntl.ErrorText().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallCallRoundTrip)->Threads(8)->UseRealTime()->MinTime(3.0);

void BM_OneMiBAttachmentEcho(benchmark::State& state) {
    Loopback& lb = Shared();
    rpc::test::EchoService_Stub stub(&lb.channel);
    rpc::test::EchoRequest req;
    rpc::test::EchoResponse resp;
    rpc::IOBuf payload(std::string(1 << 20, 'p'));
    for (auto _ : state) {
        rpc::Controller cntl;
        cntl.request_attachment() = payload;  // shares the blocks
        stub.Echo(&cntl, &req, &resp, nullptr);
        if (cntl.Failed() || cntl.response_attachment().size() != payload.size()) {
            state.SkipWithError("echo failed");
        }
    }
    // Bytes sent plus bytes received.
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_OneMiBAttachmentEcho)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_OneMiBAttachmentEcho)->Threads(4)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
