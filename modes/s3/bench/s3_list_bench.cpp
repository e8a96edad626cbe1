// One large directory listing from the fake namespace service (metadata cache on, method 3010)
// through clS3ListObjectCall beside clCacheListObjectCall on the same reply, in the same run,
// rounds alternating between the two. Prints the best seconds of each, the peak resident memory
// above the start of a call, and the ratio of the two times. Not part of CI.
//
//   modes_s3_s3_list_bench [entries] [rounds]   (defaults 100000, 5)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client_backend_service.h"
#include "client/client_call_base.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/generated/clt_list_request_proto.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/dezev_credential_token_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/nss_filelet_list_reply_proto.h"
#include "common/generated/request_header_proto.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "modes/s3/call/s3_ns_calls.h"
#include "modes/s3/lib_s3_main.h"
#include "testing/fake_services/fake_services.h"

namespace {

namespace pt = kestrun::protocol::type;
using Clock = std::chrono::steady_clock;

// Reads /proc/self/statm, whose first two fields are the total and resident sizes in pages, and
// turns the resident count into bytes. If the read fails, resident stays 0.
int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// The peak resident size above the start of a phase, sampled every millisecond.
class PeakMeter {
  public:
    // `base` is declared before `peak`, so `peak(base)` reads an initialised value. The sampler
    // thread starts at once and raises `peak` whenever a sample exceeds it.
    PeakMeter() : base(residentBytes()), peak(base) {
        sampler = std::thread([this] {
            while (!done.load()) {
                const int64_t now = residentBytes();
                if (now > peak.load()) peak.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Stops and joins the sampler, then takes one last sample. Because `peak` starts at `base`,
    // the result is never negative. stop must run before destruction, since destroying a joinable
    // std::thread terminates the process.
    int64_t stop() {
        done.store(true);
        sampler.join();
        const int64_t now = residentBytes();
        if (now > peak.load()) peak.store(now);
        return peak.load() - base;
    }

  private:
    int64_t base;
    std::atomic<int64_t> peak;
    std::atomic<bool> done{false};
    std::thread sampler;
};

std::string listingReply(size_t entries) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    files->reserve(entries);
    for (size_t i = 0; i < entries; ++i) {
        auto inode = std::make_shared<pt::InodeStatusProto>();
        inode->setFileName(S("vnf://ns1/big/f" + std::to_string(i)));
        inode->setSize(static_cast<int64_t>(i % 4096) + 1);
        auto status = std::make_shared<pt::FileletStatusProto>();
        status->setInodeData(inode->encode());
        files->push_back(status);
    }
    auto list = std::make_shared<pt::FileletStatusListProto>();
    list->setFiles(files);
    auto reply = std::make_shared<pt::NssFileletListReplyProto>();
    reply->setStatusListData(list->encode());
    return *reply->encode();
}

// `best` starts at 1e9 seconds so the first round always replaces it. `peak` keeps the largest
// rise over all rounds.
struct Measure {
    double best = 1e9;
    int64_t peak = 0;
};

// Runs one listing call and checks that the caller got every entry.
template <typename Call>
bool listOnce(const std::shared_ptr<Call>& call, const std::shared_ptr<SimpleRequest>& request,
              size_t entries, Measure& m) {
    // The clock and meter span execution, the wait and decoding the reply, so the cost of building
    // and reading the result counts too.
    PeakMeter meter;
    const auto start = Clock::now();
    call->execute();
    call->_waiter.wait();
    auto list = pt::FileletStatusListProto::fromData(request->_data);
    const size_t got = list && list->getFiles() ? list->getFiles()->size() : 0;
    m.best = std::min(m.best, std::chrono::duration<double>(Clock::now() - start).count());
    m.peak = std::max(m.peak, meter.stop());
    // The figures are recorded before this check, but a failed round still stops the benchmark.
    if (request->_errorCode != 0 || got != entries) {
        std::fprintf(stderr, "listing failed: code %d, %zu of %zu entries\n", request->_errorCode,
                     got, entries);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    kestrun::testing::FakeNamespaceService nss;
    {
        auto info = std::make_shared<pt::NamespaceInfoProto>();
        info->setName(S("ns1"));
        info->setUri(S("qor://bkt/prefix"));
        auto config = std::make_shared<pt::ConfigurationInfoProto>();
        config->setVersion(1);
        config->setNamespaces(std::make_shared<std::vector<pt::NamespaceInfoProtoPtr>>(
            std::vector<pt::NamespaceInfoProtoPtr>{info}));
        kestrun::testing::FakeClusterView view;
        view.configuration = *config->encode();
        nss.setView(view);
    }
    // Every list request gets the same prebuilt reply, so both calls list the same entries.
    nss.always(kestrun::modes::qor::kNssCacheListFilelet,
               kestrun::testing::FakeOutcome::reply(listingReply(entries)));

    auto owner = std::make_shared<LibclientMain>(nullptr);
    // `main` shares ownership with `owner` through shared_from_this.
    auto main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    auto options = main->getLibclientOptions();
    // A long RPC timeout and a body limit of 1 << 30 bytes let a very large listing reply through.
    options->set(&LibclientSettings::rpcTimeoutMs, 600000);
    options->set(&LibclientSettings::rpcBodySize, int32_t{1} << 30);
    options->set(&LibclientSettings::namespaceRpcAddress, S(nss.address()));
    options->set(&LibclientSettings::metaCacheEnable, true);
    TimerSettings timer;
    timer.connectedIntervalMs = 1000;
    timer.disconnectedIntervalMs = 100;
    timer.callWaitMs = 2000;
    timer.connectWaitSliceMs = 50;
    auto manager = std::make_shared<NamespaceManager>(main, timer);
    main->setNamespaceManager(manager);
    main->setCacheService(std::make_shared<ClientBackendService>(main));
    manager->startConnectors();
    // Polls for up to 1000 × 10 ms = 10 s until the default connector has a configuration and ns1
    // is known. If that never happens, the loop simply ends and the listings run anyway.
    for (int i = 0; i < 1000 && !(manager->getDefaultNamespaceConnector() &&
                                  manager->getDefaultNamespaceConnector()->getConfiguration() &&
                                  manager->getNamespaceInfo(S("ns1"), StringPtr()));
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto root = std::make_shared<LibS3Main>();
    root->bind(main);

    auto header = std::make_shared<pt::RequestHeaderProto>();
    header->setUser(S("bench"));
    header->setNsName(S("ns1"));
    {
        auto keys = std::make_shared<pt::DezevCredentialTokenProto>();
        keys->setAccessKeyId(S("AKID"));
        keys->setAccessKeySecret(S("secret"));
        auto credential = std::make_shared<pt::DezevCredentialProto>();
        credential->setUseToken(true);
        credential->setTokenData(keys->encode());
        header->setCredentialsData(credential->encode());
    }
    // Each run gets a fresh request because a request carries its own reply data and error code.
    auto request = [&] {
        auto message = std::make_shared<pt::CltListRequestProto>();
        message->setRequestHeaderData(header->encode());
        message->setPath(S("vnf://ns1/big"));
        auto r = std::make_shared<SimpleRequest>();
        r->_request = message->encode();
        r->_requestHeader = header;
        return r;
    };

    Measure s3;
    Measure twin;
    for (int round = 0; round < rounds; ++round) {
        auto r1 = request();
        // The S3 call and the cache call alternate within each round on identical requests.
        if (!listOnce(std::make_shared<kestrun::modes::s3::clS3ListObjectCall>(root, r1), r1,
                      entries, s3)) {
            return 1;
        }
        auto r2 = request();
        if (!listOnce(std::make_shared<kestrun::modes::qor::clCacheListObjectCall>(main, r2), r2,
                      entries, twin)) {
            return 1;
        }
    }
    std::printf("entries %zu, rounds %d (best time, peak resident memory above the start)\n",
                entries, rounds);
    std::printf("clS3ListObjectCall     %8.1f ms  %8.1f MiB\n", s3.best * 1e3,
                static_cast<double>(s3.peak) / (1 << 20));
    std::printf("clCacheListObjectCall  %8.1f ms  %8.1f MiB\n", twin.best * 1e3,
                static_cast<double>(twin.peak) / (1 << 20));
    // A ratio above 1 means clS3ListObjectCall took longer than clCacheListObjectCall.
    std::printf("ratio                  %8.2f\n", s3.best / twin.best);
    manager->stop();
    return 0;
}
