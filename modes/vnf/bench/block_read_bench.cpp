// Sequential read throughput of block-mode files through the blocklet reader (plain) and the
// decrypting reader over it (AES-256-CTR, SM4-CTR), in 1 MiB calls, from a running Qor store;
// prints MB/s and the process's CPU time per file. Driven by block_read_throughput.sh, which also
// times signed curl GETs of the same 8 MiB objects, 4 at a time. Not part of CI.
//
//   modes_vnf_block_read_bench upload|read ENDPOINT BUCKET SIZE
// "upload" stores the blocklet objects of the three files (ids p, a and s under "vnf/"); "read"
// reads them back. Credentials come from QOR_BENCH_KEY_ID and QOR_BENCH_KEY_SECRET. Settings from
// the environment: READAHEAD_SIZE (bytes, default 1048576), READAHEAD_COUNT (4), DOWNLOAD_THREADS
// (5), DOWNLOAD_QUEUE (5), PASSES (2).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "backend/backend_requests.h"
#include "backend/fs_backend.h"
#include "backend/qor_op_context.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_backend_service.h"
#include "client/crypto_key_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_manager.h"
#include "common/generated/crypto_policy_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "crypto/crypto_codec.h"
#include "crypto/crypto_key_provider.h"
#include "crypto/crypto_stream.h"
#include "modes/vnf/bench/block_bench_keys.h"
#include "modes/vnf/block_common_reader.h"
#include "modes/vnf/block_crypto_reader.h"
#include "modes/vnf/block_read_context.h"
#include "modes/vnf/lib_vnf_main.h"
#include "qor/qor_records.h"

namespace {

using namespace kestrun::protocol::type;
using namespace block_bench;

// Either stores or reads back three block-mode files in a Qor store, chosen by the first argument.
// In upload mode each blocklet is filled with seeded random words. The same plaintext goes to all
// three files, encrypted for the ciphered ones at the blocklet's byte offset, and is put through
// the backend service. In read mode, for each file and pass, it builds an inode, a read context
// and a BlockCommonReader, wrapped in a BlockCryptoReader when the file is ciphered. It then
// issues 1 MiB reads, waits for each one, and times wall clock and process CPU. env returns the
// fallback when a variable is unset or empty, and strtoll's value otherwise (0 for a non-number).
int64_t env(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// id is both the object-name prefix and the inode's file id; suite goes to CryptoCodec::forSuite
// and to the crypto policy.
struct BenchFile {
    const char* id;
    int suite;  // -1: not encrypted
    const char* label;
};
// Suite 0 is AES-256-CTR and suite 1 is SM4-CTR; both upload and read walk the files in this
// order.
const BenchFile kFiles[] = {{"p", -1, "plain"}, {"a", 0, "AES-256-CTR"}, {"s", 1, "SM4-CTR"}};

// RUSAGE_SELF counts user and system time of every thread in the process, so the download threads'
// work is included.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The seconds and the microseconds are added separately, so two microsecond fields summing
    // past 1e6 still convert correctly.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ReadCall only forwards to the BlockletReaderReadCall constructor.
class ReadCall : public BlockletReaderReadCall {
  public:
    ReadCall(std::shared_ptr<LibclientMain> main, std::shared_ptr<ClientRequestBase> request)
        : BlockletReaderReadCall(std::move(main), std::move(request)) {}
};

}  // namespace

// The exit code is 2 for usage or credential errors and 1 for a failed upload, init or read.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s upload|read ENDPOINT BUCKET SIZE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1], endpoint = argv[2], bucket = argv[3];
    // strtoll gives 0 for a non-number, and a size of 0 uploads no blocklets and issues no reads.
    const int64_t size = std::strtoll(argv[4], nullptr, 10);
    const char* id = std::getenv("QOR_BENCH_KEY_ID");
    const char* secret = std::getenv("QOR_BENCH_KEY_SECRET");
    if (!id || !secret) {
        std::fprintf(stderr, "QOR_BENCH_KEY_ID and QOR_BENCH_KEY_SECRET are required\n");
        return 2;
    }

    // The directory is named after the pid, so runs started at the same time do not share a
    // config.
    const auto confDir =
        std::filesystem::temp_directory_path() / ("block-read-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(confDir);
    // This config selects the bench provider type; the factory below makes the key service build
    // its provider over BenchKeyBackend.
    std::ofstream(confDir / "kestrun.cfg") << "[kestrun]\ncrypto.provider.type = bench\n";
    CryptoKeyService::setProviderFactory([](const std::shared_ptr<LibclientOptions>&) {
        return std::make_shared<CryptoKeyProvider>(std::make_shared<BenchKeyBackend>());
    });

    auto owner = std::make_shared<LibclientMain>(nullptr);
    auto main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    auto options = main->getLibclientOptions();
    options->setDefaultConfDir(confDir.c_str());
    options->loadConfig();
    // The directory is removed right after loadConfig, once the options have read it.
    std::filesystem::remove_all(confDir);
    // These settings are applied after loadConfig, so environment values override the config file.
    options->set(&LibclientSettings::qorDownloadThreadConcurrency,
                 static_cast<int32_t>(env("DOWNLOAD_THREADS", 5)));
    options->set(&LibclientSettings::qorDownloadQueueSize,
                 static_cast<int32_t>(env("DOWNLOAD_QUEUE", 5)));
    options->set(&LibclientSettings::readQorReadaheadBufferSize, env("READAHEAD_SIZE", 1048576));
    options->set(&LibclientSettings::readQorReadaheadBufferCount,
                 static_cast<int32_t>(env("READAHEAD_COUNT", 4)));
    auto manager = std::make_shared<NamespaceManager>(main);
    main->setNamespaceManager(manager);
    main->setCacheService(std::make_shared<ClientBackendService>(main));
    // 2048LL << 20 is a 2 GiB buffer budget.
    main->setBufferManager(std::make_shared<MemoryBufferManager>(2048LL << 20, 0.9f));
    auto info = std::make_shared<NamespaceInfoProto>();
    info->setName(S("bench"));
    // The URI names the bucket at the endpoint with the vnf prefix, matching the vnf/ keys that
    // upload writes.
    info->setUri(S("qor://" + bucket + "." + endpoint + "/vnf"));
    info->setAccessKey(S(id));
    info->setAccessSecret(S(secret));
    manager->addNamespaceInfo(info);
    auto root = std::make_shared<LibVnfMain>();
    root->bind(main);
    // The raw data key used for upload encryption; SM4 takes its first 16 bytes and AES all 32.
    const std::string dataKey = fromHex(kDataKeyHex);

    if (mode == "upload") {
        auto context = std::make_shared<QorOpContext>(
            std::make_shared<DezevCredentialInfo>(S(id), S(secret), S("")));
        context->setEndpoint(S(endpoint));
        context->setUseSLD(true);
        // A fixed seed makes every upload of a given size produce identical contents.
        std::mt19937_64 random(11);
        std::string plain(static_cast<size_t>(kBlockletSize), '\0');
        // Blocklet i covers bytes from i * kBlockletSize; the last one is shorter when size is not
        // a multiple. For 2.5 blocklets, i runs 0, 1 and 2, and the last has half the length.
        for (int64_t i = 0; i * kBlockletSize < size; ++i) {
            const int64_t length = std::min(kBlockletSize, size - i * kBlockletSize);
            // Only whole 8-byte words are written; trailing bytes of a length that is not a
            // multiple of 8 keep what the buffer already held.
            for (int64_t at = 0; at + 8 <= length; at += 8) {
                const uint64_t word = random();
                std::memcpy(plain.data() + at, &word, 8);
            }
            for (const auto& file : kFiles) {
                // Each file gets its own copy, because encryption works in place.
                std::string body = plain.substr(0, static_cast<size_t>(length));
                if (file.suite >= 0) {
                    CryptoOutputStream stream(
                        CryptoCodec::forSuite(static_cast<uint8_t>(file.suite)));
                    // Starting the stream at the blocklet's file offset places the CTR keystream
                    // where that blocklet lies in the whole file.
                    stream.init(static_cast<uint64_t>(i * kBlockletSize),
                                S(dataKey.substr(0, file.suite == 1 ? 16 : 32)),
                                S(fromHex(kIvHex)));
                    stream.encrypt(reinterpret_cast<uint8_t*>(body.data()), body.size(), -1);
                }
                auto request = std::make_shared<BePutRequest>();
                // Objects are named vnf/<id>-<blocklet index>, for example vnf/a-0.
                request->path = S("qor://" + bucket + "/vnf/" + file.id + "-" + std::to_string(i));
                request->buffer = body.data();
                request->size = static_cast<int64_t>(body.size());
                request->context = context;
                QorPutResult result;
                request->result = &result;
                // put returns its status directly, and the first failure ends the run with code 1.
                auto done = main->getCacheService()->getFsBackend()->put(request);
                if (done->code != 0) {
                    std::fprintf(stderr, "upload of %s failed: %d\n", request->path->c_str(),
                                 done->code);
                    return 1;
                }
            }
        }
        std::printf("uploaded %lld bytes in each of 3 files\n", static_cast<long long>(size));
        manager->stop();
        return 0;
    }

    // A single 1 MiB destination is reused for every read; the data read is not checked.
    std::string out(1048576, '\0');
    const int passes = static_cast<int>(env("PASSES", 2));
    for (const auto& file : kFiles) {
        double best = 0;
        double bestCpu = 0;
        // Each pass builds a new context and reader; the best pass by MB/s is kept together with
        // its CPU time.
        for (int pass = 1; pass <= passes; ++pass) {
            auto header = std::make_shared<RequestHeaderProto>();
            header->setUser(S("bench"));
            header->setNsName(S("bench"));
            auto inode = std::make_shared<InodeInfo>();
            inode->fileName = S(std::string("vnf://bench/") + file.id);
            inode->fileId = S(file.id);
            inode->size = size;
            inode->state = 2;
            // The policy names master key mk version 1000, which BenchKeyBackend serves, along
            // with the wrapped data key and the IV used at upload.
            if (file.suite >= 0) {
                auto policy = std::make_shared<CryptoPolicyProto>();
                policy->setCipherSuite(static_cast<int8_t>(file.suite));
                policy->setKeyIdName(S("mk"));
                policy->setKeyIdVersion(S("1000"));
                policy->setEdek(S(fromHex(kEdekHex)));
                policy->setIv(S(fromHex(kIvHex)));
                inode->cryptoPolicy = policy;
            }
            auto context = std::make_shared<BlockReadContext>(root, inode->fileName, inode, false,
                                                              false, false, header);
            std::shared_ptr<BlockAbstractReader> reader = std::make_shared<BlockCommonReader>(root);
            // Ciphered files are read through the decrypting reader stacked on the plain blocklet
            // reader.
            if (file.suite >= 0) reader = std::make_shared<BlockCryptoReader>(root, reader);
            auto handle = std::make_shared<HandleCtx>();
            if (reader->init(context, handle) != 0) {
                std::fprintf(stderr, "init failed: %s\n",
                             handle->message ? handle->message->c_str() : "");
                return 1;
            }
            // Timing starts after init, so setup is not counted.
            const double cpuStart = cpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            // The file is read in 1 MiB calls with a shorter last call; for 2.5 MiB the calls are
            // 1, 1 and 0.5 MiB.
            for (int64_t off = 0; off < size; off += 1048576) {
                auto request = std::make_shared<SimpleRequest>();
                request->_requestHeader = header;
                auto call = std::make_shared<ReadCall>(main, request);
                call->offset = off;
                call->length = std::min<int64_t>(1048576, size - off);
                call->destination = out.data();
                reader->read(call);
                // Waiting here makes the calls sequential; any parallel fetching comes from the
                // read-ahead and download settings.
                call->_waiter.wait();
                if (request->_errorCode != 0) {
                    std::fprintf(stderr, "%s: read at %lld failed: %d %s\n", file.label,
                                 static_cast<long long>(off), request->_errorCode,
                                 request->_errorMsg ? request->_errorMsg->c_str() : "");
                    return 1;
                }
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double cpu = cpuSeconds() - cpuStart;
            reader->close();
            // MB means 1e6 bytes: 8388608 bytes in 0.1 s is about 84 MB/s.
            const double mbps = static_cast<double>(size) / seconds / 1e6;
            if (mbps > best) {
                best = mbps;
                bestCpu = cpu;
            }
            std::printf("%s pass %d: %.0f MB/s (%.2f s, CPU %.2f s)\n", file.label, pass, mbps,
                        seconds, cpu);
        }
        // The settings are read again from the environment, so the summary shows the values
        // actually used, defaults included.
        std::printf(
            "%s best: %.0f MB/s, CPU %.2f s (read-ahead size %lld, count %lld, download "
            "threads %lld)\n",
            file.label, best, bestCpu, static_cast<long long>(env("READAHEAD_SIZE", 1048576)),
            static_cast<long long>(env("READAHEAD_COUNT", 4)),
            static_cast<long long>(env("DOWNLOAD_THREADS", 5)));
    }
    manager->stop();
    return 0;
}
