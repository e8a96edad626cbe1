// Lock take and release round trips of the rename-lock store against the local table service on
// loopback, with 1 and 8 threads, beside a raw POST round trip through rpc::Channel to the same
// service in the same run. Each thread takes and releases keys of its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lodo/store/atomic_rename_lodo_client.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/http_header.h"
#include "testing/lodo_service/lodo_service.h"

namespace {

using namespace torrimo::cellvane;

// The server is created once, on the first call from any benchmark. It is kept in a function-local
// static and never deleted, so it stays up for every thread and run.
kestrun::testing::LodoServiceServer& Server() {
    static auto* server = [] {
        auto* s = new kestrun::testing::LodoServiceServer();
        std::string error;
        // Without a running service no benchmark can measure anything, so a start failure aborts
        // the process.
        if (!s->Start(&error)) abort();
        // These keys must match the FixedLodoCredential that BM_LockTakeAndRelease signs with.
        s->AddCredential("AKID-bench", "bench-secret");
        return s;
    }();
    return *server;
}

// Each benchmark thread builds its own store, because the client is meant for one thread at a
// time. init creates the lock table, named bench_locks after normalisation, or accepts it if it
// already exists.
void BM_LockTakeAndRelease(benchmark::State& state) {
    auto options = std::make_shared<LodoOptions>();
    options->endpoint = std::make_shared<std::string>(Server().endpoint());
    options->instanceName = std::make_shared<std::string>("bench");
    auto credential =
        std::make_shared<FixedLodoCredential>(Credential{"AKID-bench", "bench-secret", ""});
    AtomicRenameLodoClient store(options, std::make_shared<std::string>("bench-locks"), credential);
    if (!store.init()) {
        state.SkipWithError("init failed");
        return;
    }
    // Keys come from the thread index, such as "dir/0" through "dir/7" with 8 threads, so threads
    // never compete for one lock row.
    const auto key = std::make_shared<std::string>("dir/" + std::to_string(state.thread_index()));
    const auto value = std::make_shared<std::string>("1700000000000");
    for (auto _ : state) {
        // One iteration is a full take and release. Any non-zero code, including 26001 from a row
        // left over from an earlier run, stops the thread.
        if (store.forbidOverwritePut(key, value) != 0 || store.removeIfValue(key, value) != 0) {
            state.SkipWithError("lock round trip failed");
            return;
        }
    }
    // kIsRate divides the iteration count by the elapsed time, which is wall time because of
    // UseRealTime.
    state.counters["locks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Registers two runs, one with 1 thread and one with 8.
BENCHMARK(BM_LockTakeAndRelease)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawChannelPost(benchmark::State& state) {
    rpc::Channel channel;
    rpc::ChannelOptions options;
    options.protocol = rpc::PROTOCOL_HTTP;
    options.connection_type = rpc::CONNECTION_TYPE_POOLED;
    if (channel.Init(Server().endpoint().c_str(), &options) != 0) {
        state.SkipWithError("channel init failed");
        return;
    }
    for (auto _ : state) {
        rpc::Controller cntl;
        cntl.http_request().set_method(rpc::HTTP_METHOD_POST);
        cntl.http_request().uri().SetHttpURL(Server().endpoint() + "/GetRow");
        cntl.request_attachment().append("x");
        // The request carries no signature, so the service rejects it. This run measures only the
        // transport round trip over the pooled HTTP connection, and the status code is read only
        // so the call is not optimised away.
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);  // refused: unsigned
        benchmark::DoNotOptimize(cntl.http_response().status_code());
    }
    state.counters["posts/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawChannelPost)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
