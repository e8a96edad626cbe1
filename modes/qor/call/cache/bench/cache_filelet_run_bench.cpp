// One large listing batch from the fake namespace service through the client-side caching run,
// with a cache connector that returns at once, beside decoding and verifying the same
// FileletStatusList alone. Prints seconds and the peak resident memory above the start of each
// phase, and the batch's size. Not part of CI.
//
//   modes_qor_call_cache_cache_filelet_run_bench [entries]   (default 2000000)

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/namespace_connector.h"
#include "client/namespace_manager.h"
#include "common/generated/configuration_info_proto.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/filelet_status_list_proto.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/filelet_summary_proto.h"
#include "common/generated/inode_status_proto.h"
#include "common/generated/message_support.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/nss_filelet_cache_request_proto.h"
#include "common/generated/nss_filelet_status_reply_proto.h"
#include "common/generated/nss_init_iterate_list_reply_proto.h"
#include "common/generated/nss_iterate_list_reply_proto.h"
#include "common/generated/request_header_proto.h"
#include "modes/qor/call/cache/cache_admin_calls.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/qor/call/cache/cache_filelet_run.h"
#include "modes/qor/call/cache/cache_tree_calls.h"
#include "rpc/settings.h"
#include "testing/fake_cache_connector/fake_cache_connector.h"
#include "testing/fake_services/fake_services.h"

namespace {

namespace pt = kestrun::protocol::type;
using namespace kestrun::modes::qor;
using kestrun::testing::FakeCacheConnector;
using kestrun::testing::FakeCacheConnectorPlugin;
using kestrun::testing::FakeCacheOp;
using kestrun::testing::FakeNamespaceService;
using kestrun::testing::FakeOutcome;
using Clock = std::chrono::steady_clock;

// Reads the second field of /proc/self/statm (resident pages) and multiplies it by the page size;
// for example, 25000 resident pages of 4096 bytes give 102400000 bytes. If the file cannot be
// read, both fields stay 0 and the result is 0.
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
    // The base is read before the sampler starts and the peak begins at the base, so stop never
    // returns a negative growth. The sampler polls about once per millisecond until done is set.
    PeakMeter() : base(residentBytes()), peak(base) {
        sampler = std::thread([this] {
            while (!done.load()) {
                const int64_t now = residentBytes();
                // The load and store are separate steps, but no update is lost: only the sampler
                // writes the peak until stop has joined it.
                if (now > peak.load()) peak.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Must be called once before the meter is destroyed, because destroying a joinable std::thread
    // terminates the program. The last sample after the join catches any growth in the final
    // millisecond the sampler missed.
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

// Has no buffer, so every character reaches overflow. Returning the character rather than EOF
// makes the stream count each write as a success while nothing is kept.
class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
};

// Builds the list the fake service will return. Entry i is named "/bench/f<i>" with size (i %
// 4096) * 1024 + 1, so sizes cycle from 1 up to 4193281 bytes; entry 4097, for example, gets 1025.
// Each inode is encoded into its status, and the whole list is then encoded.
std::string listOf(size_t entries) {
    auto files = std::make_shared<std::vector<pt::FileletStatusProtoPtr>>();
    files->reserve(entries);
    for (size_t i = 0; i < entries; ++i) {
        auto inode = std::make_shared<pt::InodeStatusProto>();
        inode->setFileName(S("/bench/f" + std::to_string(i)));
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
    // strtoull turns a non-numeric argument into 0, which runs the benchmark with an empty batch.
    const size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    // A batch of this many entries may pass the default 256 MiB message limit.
    kestrun::protocol::type::setMaxMessageSize(uint64_t{1} << 30);
    // Lets the RPC layer carry the batch as one reply body of up to 1 GiB; a smaller limit would
    // refuse the reply.
    rpc::GetSettings().max_body_size = int64_t{1} << 30;
    rpc::GetSettings().socket_max_unwritten_bytes = int64_t{1} << 30;

    // Kept after the batch is built: it is decoded alone below and its size is reported at the
    // end.
    const std::string listBytes = listOf(entries);
    std::string batch;
    {
        auto reply = std::make_shared<pt::NssIterateListReplyProto>();
        reply->setFinished(true);
        reply->setFilesData(S(listBytes));
        batch = *reply->encode();
    }

    // Decoding and verifying the list alone, every entry's wrapper made.
    double decodeSeconds = 0;
    int64_t decodePeak = 0;
    {
        // The copy is made before the meter starts, so its allocation is part of the base and the
        // peak measures decoding only.
        auto data = S(listBytes);
        PeakMeter meter;
        const auto start = Clock::now();
        auto list = pt::FileletStatusListProto::fromData(data);
        // A failed decode (no list, or no files) counts as 0 entries, so it shows up as the
        // mismatch below.
        size_t count = list && list->getFiles() ? list->getFiles()->size() : 0;
        decodeSeconds = seconds(Clock::now() - start);
        decodePeak = meter.stop();
        if (count != entries) {
            std::fprintf(stderr,
                         "decoded %zu of %zu entries: the list does not verify (more tables than "
                         "the verifier admits, or above the message size limit)\n",
                         count, entries);
            return 1;
        }
    }

    FakeNamespaceService nss;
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
    auto owner = std::make_shared<LibclientMain>(nullptr);
    auto main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    auto options = main->getLibclientOptions();
    // A ten-minute RPC timeout and a 1 GiB body size let the single large iterate reply arrive
    // within one call.
    options->set(&LibclientSettings::rpcTimeoutMs, 600000);
    options->set(&LibclientSettings::rpcBodySize, int32_t{1} << 30);
    options->set(&LibclientSettings::namespaceRpcAddress, S(nss.address()));
    FakeCacheConnectorPlugin::install();
    options->set(&LibclientSettings::dataCacheType, S("fake"));
    TimerSettings timer;
    timer.connectedIntervalMs = 1000;
    timer.disconnectedIntervalMs = 100;
    timer.callWaitMs = 2000;
    timer.connectWaitSliceMs = 50;
    auto manager = std::make_shared<NamespaceManager>(main, timer);
    main->setNamespaceManager(manager);
    main->setCacheService(std::make_shared<ClientBackendService>(main));
    manager->startConnectors();
    // Waits at most 1000 × 10 ms, about 10 seconds, for the default connector to have its
    // configuration. The loop ends after that either way, and the check of the fake connector
    // below decides whether to go on.
    for (int i = 0; i < 1000 && !(manager->getDefaultNamespaceConnector() &&
                                  manager->getDefaultNamespaceConnector()->getConfiguration());
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto fake = FakeCacheConnector::of(*manager->getDefaultNamespaceConnector());
    if (!fake) {
        std::fprintf(stderr, "no fake cache connector\n");
        return 1;
    }
    fake->recordNames(false);

    {
        auto dir = std::make_shared<pt::InodeStatusProto>();
        dir->setFileName(S("vnf://ns1/bench"));
        dir->setType(pt::FileletType::Directory);
        auto status = std::make_shared<pt::FileletStatusProto>();
        status->setInodeData(dir->encode());
        auto reply = std::make_shared<pt::NssFileletStatusReplyProto>();
        reply->setStatusData(status->encode());
        // Scripts the three replies the caching run asks for, in order: the path's status as a
        // directory, an opened iteration whose summary gives the entry count, and one finished
        // iteration reply carrying the whole batch.
        nss.script(kNssCacheStatus, {FakeOutcome::reply(*reply->encode())});
        auto summary = std::make_shared<pt::FileletSummaryProto>();
        summary->setFileCount(static_cast<int64_t>(entries));
        auto opened = std::make_shared<pt::NssInitIterateListReplyProto>();
        opened->setTaskId(S("bench"));
        opened->setSummaryData(summary->encode());
        nss.script(kNssCacheInitIterateList, {FakeOutcome::reply(*opened->encode())});
        nss.script(kNssCacheIterateList, {FakeOutcome::reply(std::move(batch))});
        // After the move the string's content is unspecified. Clearing it and releasing its
        // capacity keeps that memory out of the run phase's base.
        batch.clear();
        batch.shrink_to_fit();
    }

    auto header = std::make_shared<pt::RequestHeaderProto>();
    header->setUser(S("bench"));
    header->setNsName(S("ns1"));
    auto message = std::make_shared<pt::NssFileletCacheRequestProto>();
    message->setRequestHeaderData(header->encode());
    message->setPath(S("vnf://ns1/bench"));
    message->setSyncCache(true);
    auto request = std::make_shared<SimpleRequest>(message);

    // Progress output goes nowhere, so writing it adds no terminal I/O to the measured time.
    NullBuffer nothing;
    std::ostream progress(&nothing);
    double runSeconds = 0;
    int64_t runPeak = 0;
    int32_t code = -1;
    {
        auto call = std::make_shared<clCacheCacheFileletCall>(main, request);
        PeakMeter meter;
        const auto start = Clock::now();
        // The measured time covers both starting the run and waiting for the call's waiter, so it
        // ends when the call completes. The result code is read from the request afterwards.
        runCacheFileletCall(call, {.progress = &progress});
        call->_waiter.wait_for(600);
        runSeconds = seconds(Clock::now() - start);
        runPeak = meter.stop();
        code = request->_errorCode;
    }
    // The number of entries in the first cache operation the fake received, or 0 if it received
    // none.
    const auto cached = fake->received(FakeCacheOp::Cache);
    const size_t handed = cached.empty() ? 0 : cached[0].entries;
    manager->stop();
    nss.stop();

    const double mib = 1048576.0;
    std::printf("entries %zu, batch %.1f MiB (list %.1f MiB), code %d, handed to cache %zu\n",
                entries, static_cast<double>(listBytes.size() + 16) / mib,
                static_cast<double>(listBytes.size()) / mib, code, handed);
    std::printf("decode and verify alone: %.3f s, peak RSS +%.1f MiB\n", decodeSeconds,
                static_cast<double>(decodePeak) / mib);
    std::printf("caching run:             %.3f s, peak RSS +%.1f MiB\n", runSeconds,
                static_cast<double>(runPeak) / mib);
    // The time ratio compares the run with decoding alone; the memory ratio relates run growth to
    // list size. For example, a 600 MiB peak over a 300 MiB list prints 2.00.
    std::printf("time ratio %.2f, run RSS / batch bytes %.2f\n", runSeconds / decodeSeconds,
                static_cast<double>(runPeak) / static_cast<double>(listBytes.size()));
    // Succeeds only when the call returned 0 and the cache was handed exactly as many entries as
    // were generated.
    return code == 0 && handed == entries ? 0 : 1;
}
