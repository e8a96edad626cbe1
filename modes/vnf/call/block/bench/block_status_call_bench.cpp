// Status calls per second against the fake namespace service (block-mode model), from 1 and 8
// threads, beside bare round trips of the same request and reply bytes through the call frame
// alone (SimpleClient2NssCall, no reply decoding), in the same run. Not part of CI.
//
//   modes_vnf_call_block_block_status_call_bench [seconds per phase]   (default 3)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "client/simple_client2_nss_call.h"
#include "common/generated/nss_filelet_status_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "modes/vnf/call/block/block_calls.h"
#include "testing/fake_services/fake_block_namespace.h"
#include "testing/fake_services/fake_services.h"

namespace {

namespace pt = kestrun::protocol::type;
using namespace kestrun::modes::vnf;
using kestrun::testing::FakeBlockNamespace;
using kestrun::testing::FakeNamespaceService;
using Clock = std::chrono::steady_clock;


// Calls per second of `one` from `threads` threads for `seconds`.
template <typename Fn>
double rate(int threads, double seconds, Fn one) {
    // Shared by all workers: stop ends their loops, and done counts finished calls across all
    // threads.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> done{0};
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            while (!stop.load()) {
                // A failed call aborts the whole run, so a failure is never counted as a call.
                if (!one()) std::abort();
                done.fetch_add(1);
            }
        });
    }
    // The calling thread only sleeps; the phase lasts this sleep plus the time needed to stop and
    // join the workers.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    // Divides by the measured elapsed time, not by seconds, so calls finished after stop also
    // count; e.g. 6000 calls over a measured 1.5 s give 4000 calls per second.
    return done.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument makes atof return 0, which gives phases of zero length.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    FakeBlockNamespace model;
    model.addNamespace({"ns1", "qor://bkt/prefix", pt::NamespaceMode::BLOCK_MODE, "AKID", "secret"});
    FakeNamespaceService nss;
    model.install(nss);

    auto owner = std::make_shared<LibclientMain>(nullptr);
    // main and owner name the same object; the cast only recovers the derived type from
    // shared_from_this.
    auto main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    main->getLibclientOptions()->set(&LibclientSettings::namespaceRpcAddress, S(nss.address()));
    TimerSettings timer;
    timer.connectedIntervalMs = 1000;
    timer.disconnectedIntervalMs = 100;
    auto manager = std::make_shared<NamespaceManager>(main, timer);
    main->setNamespaceManager(manager);
    main->setCacheService(std::make_shared<ClientBackendService>(main));
    manager->startConnectors();
    // Waits up to 500 tries of 10 ms, about 5 s, for the connector to learn ns1; the run goes on
    // even if it never does.
    for (int i = 0; i < 500 && !manager->getNamespaceInfo(S("ns1"), StringPtr()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    auto header = std::make_shared<pt::RequestHeaderProto>();
    header->setUser(S("hadoop"));
    header->setNsName(S("ns1"));
    auto message = std::make_shared<pt::NssFileletStatusRequestProto>();
    message->setRequestHeaderData(header->encode());
    // Every call in every phase reuses this one encoded message; only the request object is new
    // each time.
    message->setPath(S("vnf://ns1/"));

    auto status = [&] {
        // Each call gets a fresh request, since the request receives that call's error code and
        // data.
        auto request = std::make_shared<SimpleRequest>(message);
        auto call = std::make_shared<clBlockGetFileletStatusCall>(main, request);
        call->execute();
        call->_waiter.wait();
        return request->_errorCode == 0 && request->_data;
    };
    auto bare = [&] {
        auto request = std::make_shared<SimpleRequest>(message);
        // The same method id and bytes go through the bare call frame, so the gap to status is the
        // block call's reply decoding.
        auto call = std::make_shared<SimpleClient2NssCall>(main, request, kNssBlockStatusFilelet);
        call->execute();
        call->_waiter.wait();
        return request->_errorCode == 0 && request->_data;
    };
    for (int threads : {1, 8}) {
        // The half-second warm-up's result is discarded.
        rate(threads, 0.5, bare);  // warm-up
        // Alternated halves, so that drift of a shared machine falls on both alike.
        double b = 0;
        double s = 0;
        for (int round = 0; round < 2; ++round) {
            // Each half runs seconds / 2 and counts half, so b and s are means of two phases. With
            // the default 3, each thread count takes 0.5 s plus four phases of 1.5 s.
            b += rate(threads, seconds / 2, bare) / 2;
            s += rate(threads, seconds / 2, status) / 2;
        }
        // The ratio is status over bare in percent, e.g. 9000 and 10000 per second print 90.0 %.
        std::printf("threads %d: status calls %.0f/s, bare round trips %.0f/s, ratio %.1f %%\n",
                    threads, s, b, 100.0 * s / b);
    }
    // The connectors stop before the fake service they talk to.
    manager->stop();
    nss.stop();
    return 0;
}
