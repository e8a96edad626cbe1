// One large batch of an iterated listing from the fake namespace service through
// clHdfsIterateListCall, beside decoding and verifying the same FileletStatusList alone in the same
// run. Prints seconds and the peak resident memory above the start of each phase, and the list's
// size: the call's entries are views into the reply's bytes, so its peak should stay near the
// reply's size. Not part of CI.
//
//   modes_hdfs_call_hdfs_iterate_list_bench [entries]   (default 2000000)

#include <unistd.h>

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
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/message_support.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/nss_iterate_list_reply_proto.h"
#include "common/generated/nss_iterate_list_request_proto.h"
#include "common/generated/request_header_proto.h"
#include "modes/hdfs/call/hdfs_admin_calls.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "rpc/settings.h"
#include "testing/fake_services/fake_services.h"

namespace {

namespace pt = kestrun::protocol::type;
using kestrun::testing::FakeNamespaceService;
using kestrun::testing::FakeOutcome;
using Clock = std::chrono::steady_clock;

// Wraps a string in the shared pointer type the protos take.
StringPtr text(const std::string& s) { return std::make_shared<std::string>(s); }

// Reads the resident-page count, the second field of /proc/self/statm, and multiplies it by the
// page size. If the file cannot be read, both fields stay 0 and the result is 0.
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
    // The base is sampled at construction, and a thread polls every millisecond until stop().
    // stop() must be called once before destruction, because a still-joinable std::thread aborts
    // the program when destroyed.
    PeakMeter() : base(residentBytes()), peak(base) {
        sampler = std::thread([this] {
            while (!done.load()) {
                const int64_t now = residentBytes();
                // A plain load then store is enough, because only the sampler writes `peak` before
                // the join and only stop() writes it after.
                if (now > peak.load()) peak.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Takes one last sample after the join, so growth in the final millisecond is still counted.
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

// Builds and encodes a list of `entries` statuses. Each status holds an encoded inode named
// /bench/f<i> whose size is (i % 4096) * 1024 + 1; for i = 4097 that is 1025.
std::string listOf(size_t entries) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    files->reserve(entries);
    for (size_t i = 0; i < entries; ++i) {
        auto inode = std::make_shared<pt::InodeStatusProto>();
        inode->setFileName(text("/bench/f" + std::to_string(i)));
        inode->setSize(static_cast<int64_t>(i % 4096) * 1024 + 1);
        auto status = std::make_shared<pt::FileletStatusProto>();
        status->setInodeData(inode->encode());
        files->push_back(status);
    }
    auto list = std::make_shared<pt::FileletStatusListProto>();
    list->setFiles(files);
    return *list->encode();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument parses as 0.
    const size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    // A batch of this many entries may pass the default 256 MiB message limit.
    kestrun::protocol::type::setMaxMessageSize(uint64_t{1} << 30);
    // The transport's body limit and unwritten-bytes limit are raised to 1 GiB too, so the single
    // large reply can pass through the socket.
    rpc::GetSettings().max_body_size = int64_t{1} << 30;
    rpc::GetSettings().socket_max_unwritten_bytes = int64_t{1} << 30;

    const std::string listBytes = listOf(entries);
    std::string batch;
    {
        auto reply = std::make_shared<pt::NssIterateListReplyProto>();
        reply->setFinished(true);
        reply->setFilesData(text(listBytes));
        batch = *reply->encode();
    }

    // Decoding and verifying the list alone, every entry's wrapper made.
    double decodeSeconds = 0;
    int64_t decodePeak = 0;
    {
        // The decode phase works on its own copy, so its allocations fall inside this meter.
        auto data = text(listBytes);
        PeakMeter meter;
        const auto start = Clock::now();
        auto list = pt::FileletStatusListProto::fromData(data);
        // Failed decoding counts as 0 entries and fails the size check below.
        const size_t count = list && list->getFiles() ? list->getFiles()->size() : 0;
        decodeSeconds = seconds(Clock::now() - start);
        decodePeak = meter.stop();
        // A wrong count ends the run before the service starts.
        if (count != entries) {
            std::fprintf(stderr, "decoded %zu of %zu entries\n", count, entries);
            return 1;
        }
    }

    // The fake service publishes a configuration with the one namespace "ns1".
    FakeNamespaceService nss;
    {
        auto info = std::make_shared<pt::NamespaceInfoProto>();
        info->setName(text("ns1"));
        info->setUri(text("hdfs://hdfs@127.0.0.1:1/"));
        auto config = std::make_shared<pt::ConfigurationInfoProto>();
        config->setVersion(1);
        config->setNamespaces(std::make_shared<std::vector<pt::NamespaceInfoProtoPtr>>(
            std::vector<pt::NamespaceInfoProtoPtr>{info}));
        kestrun::testing::FakeClusterView view;
        view.configuration = *config->encode();
        nss.setView(view);
    }
    auto owner = std::make_shared<LibclientMain>(nullptr);
    auto main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    auto options = main->getLibclientOptions();
    // A 600 s RPC timeout and a 1 GiB body limit let the one huge reply arrive.
    options->set(&LibclientSettings::rpcTimeoutMs, 600000);
    options->set(&LibclientSettings::rpcBodySize, int32_t{1} << 30);
    options->set(&LibclientSettings::namespaceRpcAddress, text(nss.address()));
    TimerSettings timer;
    timer.connectedIntervalMs = 1000;
    timer.disconnectedIntervalMs = 100;
    timer.callWaitMs = 2000;
    timer.connectWaitSliceMs = 50;
    auto manager = std::make_shared<NamespaceManager>(main, timer);
    main->setNamespaceManager(manager);
    main->setCacheService(std::make_shared<ClientBackendService>(main));
    manager->startConnectors();
    // Waits at most 1000 × 10 ms for the default connector's configuration, then continues whether
    // or not it arrived.
    for (int i = 0; i < 1000 && !(manager->getDefaultNamespaceConnector() &&
                                  manager->getDefaultNamespaceConnector()->getConfiguration());
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto root = std::make_shared<LibHdfsMain>();
    root->bind(main);
    nss.script(kestrun::modes::qor::kNssCacheIterateList, {FakeOutcome::reply(std::move(batch))});
    // The scripted reply now owns the bytes. Clearing and shrinking the local string releases
    // whatever it still holds before the call is measured.
    batch.clear();
    batch.shrink_to_fit();

    auto header = std::make_shared<pt::RequestHeaderProto>();
    header->setUser(text("bench"));
    header->setNsName(text("ns1"));
    auto message = std::make_shared<pt::NssIterateListRequestProto>();
    message->setRequestHeaderData(header->encode());
    message->setTaskId(text("bench"));
    // The batch size equals the entry count, so one reply should carry the whole listing and set
    // `finished`.
    message->setBatchSize(static_cast<int32_t>(entries));
    auto request = std::make_shared<SimpleRequest>(message);

    double callSeconds = 0;
    int64_t callPeak = 0;
    size_t listed = 0;
    bool finished = false;
    {
        PeakMeter meter;
        const auto start = Clock::now();
        // The call is built inside the meter, so its decoding and entries count toward the peak.
        auto call = std::make_shared<kestrun::modes::hdfs::clHdfsIterateListCall>(root, request);
        call->execute();
        call->_waiter.wait_for(600);
        callSeconds = seconds(Clock::now() - start);
        listed = call->fileStatuses ? call->fileStatuses->size() : 0;
        finished = call->finished;
        // The meter is stopped only after the results are read, while the call's entries are still
        // alive.
        callPeak = meter.stop();
    }
    const int32_t code = request->_errorCode;
    manager->stop();
    nss.stop();

    const double mib = 1048576.0;
    std::printf("entries %zu, list %.1f MiB, code %d, listed %zu, finished %d\n", entries,
                static_cast<double>(listBytes.size()) / mib, code, listed, finished ? 1 : 0);
    std::printf("decode and verify alone: %.3f s, peak RSS +%.1f MiB\n", decodeSeconds,
                static_cast<double>(decodePeak) / mib);
    std::printf("clHdfsIterateListCall:   %.3f s, peak RSS +%.1f MiB\n", callSeconds,
                static_cast<double>(callPeak) / mib);
    // The call's peak divided by the list bytes shows how close the call stays to the reply's own
    // size.
    std::printf("time ratio %.2f, call RSS / list bytes %.2f\n", callSeconds / decodeSeconds,
                static_cast<double>(callPeak) / static_cast<double>(listBytes.size()));
    // Succeeds only with code 0, every entry listed, and the listing finished.
    return code == 0 && listed == entries && finished ? 0 : 1;
}
