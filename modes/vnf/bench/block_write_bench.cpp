// Sequential write throughput of block-mode files through the writer chain (common blocklet
// writer, cold policy, object-store replica writer, checksum writer on) in 1 MiB calls, plain and
// under the encrypting writer (AES-256-CTR, SM4-CTR), into a running Qor store; the namespace
// service is an in-process fake that takes the blocklet reports and finalizes. Prints MB/s and
// the process's CPU time per file. Driven by block_write_throughput.sh, which also times signed
// curl PUTs of 8 MiB objects, 5 at a time. Not part of CI.
//
//   modes_vnf_block_write_bench ENDPOINT BUCKET SIZE
// Credentials come from QOR_BENCH_KEY_ID and QOR_BENCH_KEY_SECRET. Settings from the
// environment: UPLOAD_THREADS (client.qor.upload.thread.concurrency, default 5), UPLOAD_QUEUE
// (client.qor.upload.queue.size, 5), MAX_PENDING (client.qor.upload.max-pending-tasks-per-stream,
// 10), PASSES (2), TMPDIR (staging, /tmp).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_backend_service.h"
#include "client/crypto_key_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_manager.h"
#include "common/generated/crypto_policy_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "crypto/crypto_key_provider.h"
#include "modes/vnf/bench/block_bench_keys.h"
#include "modes/vnf/block_common_writer.h"
#include "modes/vnf/block_crypto_writer.h"
#include "modes/vnf/block_write_context.h"
#include "modes/vnf/lib_vnf_main.h"
#include "testing/fake_services/fake_block_namespace.h"
#include "testing/fake_services/fake_namespace_admin.h"

namespace {

using namespace kestrun::protocol::type;
using namespace block_bench;
using kestrun::testing::FakeBlockEntry;
using kestrun::testing::FakeBlockNamespace;
using kestrun::testing::FakeNamespaceAdmin;
using kestrun::testing::FakeNamespaceService;

int64_t benchEnv(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// suite is passed to the crypto policy, and -1 means plain.
struct WriteBenchFile {
    int suite;  // -1: not encrypted
    const char* label;
};
// Suite 0 is AES-256-CTR and suite 1 is SM4-CTR; each runs PASSES passes in this order.
const WriteBenchFile kWriteFiles[] = {{-1, "plain"}, {0, "AES-256-CTR"}, {1, "SM4-CTR"}};

// RUSAGE_SELF adds up all threads, including the upload threads.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs one stream call to its end; its code and message.
template <typename Call>
int32_t runCall(const std::shared_ptr<LibclientMain>& main,
                const std::shared_ptr<RequestHeaderProto>& header, BlockAbstractWriter& writer,
                const char* data, int64_t length, std::string* message) {
    // The request carries the caller's header and data pointer; the call reports its outcome
    // through it.
    auto request = std::make_shared<SimpleRequest>();
    request->_requestHeader = header;
    request->_buffer = const_cast<char*>(data);
    request->_bufferLength = static_cast<uint64_t>(length);
    auto call = std::make_shared<Call>(main, request);
    // BlockletWriterWriteCall goes to write, and every other call type, here the finalize call,
    // goes to close.
    if constexpr (std::is_same_v<Call, BlockletWriterWriteCall>) {
        writer.write(call);
    } else {
        writer.close(call);
    }
    // Blocking here means each write has finished before the next one is issued.
    call->_waiter.wait();
    // message is set only on failure and only when a pointer is given; on success it keeps its
    // earlier text.
    if (request->_errorCode != 0 && message) {
        *message = request->_errorMsg ? *request->_errorMsg : "";
    }
    return request->_errorCode;
}

}  // namespace

// The exit code is 2 for usage or credential errors, and otherwise rc (0 on success, 1 after the
// first failure).
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ENDPOINT BUCKET SIZE\n", argv[0]);
        return 2;
    }
    const std::string endpoint = argv[1], bucket = argv[2];
    const int64_t size = std::strtoll(argv[3], nullptr, 10);
    const char* id = std::getenv("QOR_BENCH_KEY_ID");
    const char* secret = std::getenv("QOR_BENCH_KEY_SECRET");
    if (!id || !secret) {
        std::fprintf(stderr, "QOR_BENCH_KEY_ID and QOR_BENCH_KEY_SECRET are required\n");
        return 2;
    }

    FakeBlockNamespace model;
    // The namespace URI names the bucket at the endpoint with the vnfw prefix and carries the
    // bench credentials.
    model.addNamespace({"bench", "qor://" + bucket + "." + endpoint + "/vnfw",
                        NamespaceMode::BLOCK_MODE, id, secret});
    auto nss = std::make_unique<FakeNamespaceService>(std::make_unique<FakeNamespaceAdmin>(model));
    // The model is installed into the service, so the fake's replies come from the same entries
    // the checks below read.
    model.install(*nss);
    FakeBlockEntry dir;
    dir.uri = "vnf://bench/w";
    dir.type = FileletType::Directory;
    // Every bench file is created under this directory entry.
    model.put(dir);

    const auto work = std::filesystem::temp_directory_path() /
                      ("block-write-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work / "staging");
    // owner_all (0700) limits the work directory, including its staging data, to its owner.
    std::filesystem::permissions(work, std::filesystem::perms::owner_all);
    std::ofstream(work / "kestrun.cfg") << "[kestrun]\ncrypto.provider.type = bench\n";
    CryptoKeyService::setProviderFactory([](const std::shared_ptr<LibclientOptions>&) {
        return std::make_shared<CryptoKeyProvider>(std::make_shared<BenchKeyBackend>());
    });

    auto owner = std::make_shared<LibclientMain>(nullptr);
    auto main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    auto options = main->getLibclientOptions();
    options->setDefaultConfDir(work.c_str());
    options->loadConfig();
    // Namespace requests go to the fake's address rather than to a real service.
    options->set(&LibclientSettings::namespaceRpcAddress, S(nss->address()));
    options->set(&LibclientSettings::qorUploadThreadConcurrency,
                 static_cast<int32_t>(benchEnv("UPLOAD_THREADS", 5)));
    options->set(&LibclientSettings::qorUploadQueueSize,
                 static_cast<int32_t>(benchEnv("UPLOAD_QUEUE", 5)));
    options->set(&LibclientSettings::qorUploadMaxPendingTasksPerStream,
                 static_cast<int32_t>(benchEnv("MAX_PENDING", 10)));
    // Staging data is written under the work directory, which is removed at the end.
    options->setDataDirs(
        std::make_shared<StringPtrList>(StringPtrList{S((work / "staging").string())}));
    auto manager = std::make_shared<NamespaceManager>(main);
    main->setNamespaceManager(manager);
    main->setCacheService(std::make_shared<ClientBackendService>(main));
    main->setBufferManager(std::make_shared<MemoryBufferManager>(2048LL << 20, 0.9f));
    auto root = std::make_shared<LibVnfMain>();
    root->bind(main);
    // The connectors fetch the namespace table in the background; it is polled every 10 ms until
    // it arrives or 30 s pass.
    manager->startConnectors();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           !manager->getNamespaceInfo(S("bench"), StringPtr())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checked again after the loop, because the deadline and a late arrival can coincide.
    if (!manager->getNamespaceInfo(S("bench"), StringPtr())) {
        std::fprintf(stderr, "the namespace table did not arrive\n");
        return 1;
    }

    // 8 MiB of random bytes, handed out 1 MiB at a time.
    std::string pool(8 << 20, '\0');
    // A fixed seed gives the same pool on every run.
    std::mt19937_64 random(17);
    for (size_t at = 0; at + 8 <= pool.size(); at += 8) {
        const uint64_t word = random();
        std::memcpy(pool.data() + at, &word, 8);
    }
    const int passes = static_cast<int>(benchEnv("PASSES", 2));
    int fileNumber = 0;
    int rc = 0;
    for (const auto& file : kWriteFiles) {
        double best = 0;
        double bestCpu = 0;
        for (int pass = 1; pass <= passes && rc == 0; ++pass) {
            // File ids run from 900001 across all passes and files; with two passes, plain gets
            // 900001 and 900002, and AES starts at 900003.
            const std::string fileId = std::to_string(900000 + ++fileNumber);
            FakeBlockEntry entry;
            entry.uri = "vnf://bench/w/f" + fileId;
            entry.fileId = fileId;
            // The entry is put in the Creating state before the writer is initialized.
            entry.state = FsState::Creating;
            model.put(entry);
            auto header = std::make_shared<RequestHeaderProto>();
            header->setUser(S("bench"));
            header->setNsName(S("bench"));
            auto inode = std::make_shared<InodeInfo>();
            inode->fileName = S(entry.uri);
            inode->fileId = S(fileId);
            inode->state = 1;
            inode->storagePolicy = 3;
            if (file.suite >= 0) {
                auto policy = std::make_shared<CryptoPolicyProto>();
                policy->setCipherSuite(static_cast<int8_t>(file.suite));
                policy->setKeyIdName(S("mk"));
                policy->setKeyIdVersion(S("1000"));
                policy->setEdek(S(fromHex(kEdekHex)));
                policy->setIv(S(fromHex(kIvHex)));
                inode->cryptoPolicy = policy;
            }
            auto context = std::make_shared<BlockWriteContext>(inode->fileName, header, inode);
            std::shared_ptr<BlockAbstractWriter> writer = std::make_shared<BlockCommonWriter>(root);
            // Ciphered files go through the encrypting writer stacked on the common blocklet
            // writer.
            if (file.suite >= 0) writer = std::make_shared<BlockCryptoWriter>(root, writer);
            auto handle = std::make_shared<HandleCtx>();
            if (writer->init(context, handle) != 0) {
                std::fprintf(stderr, "init failed: %s\n",
                             handle->message ? handle->message->c_str() : "");
                rc = 1;
                break;
            }
            const double cpuStart = processCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            std::string message;
            // rc in the condition stops writing at the first failed call.
            for (int64_t off = 0; off < size && rc == 0; off += 1048576) {
                const int64_t length = std::min<int64_t>(1048576, size - off);
                // Offsets wrap around the 8 MiB pool: offset 9 MiB reads from pool offset 1 MiB.
                // Since slices are at most 1 MiB and start on 1 MiB steps, every slice fits inside
                // the pool.
                const char* data = pool.data() + (off % static_cast<int64_t>(pool.size()));
                if (runCall<BlockletWriterWriteCall>(main, header, *writer, data, length,
                                                     &message) != 0) {
                    std::fprintf(stderr, "%s: write at %lld failed: %s\n", file.label,
                                 static_cast<long long>(off), message.c_str());
                    rc = 1;
                }
            }
            // Finalize runs only after all writes succeed, and its time counts toward the pass.
            if (rc == 0 && runCall<BlockletWriterFinalizeCall>(main, header, *writer, nullptr, 0,
                                                               &message) != 0) {
                std::fprintf(stderr, "%s: close failed: %s\n", file.label, message.c_str());
                rc = 1;
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double cpu = processCpuSeconds() - cpuStart;
            // cleanUp runs before the failure check, so a failed writer is cleaned up too.
            writer->cleanUp();
            if (rc != 0) break;
            auto stored = model.entry(entry.uri);
            // The fake must hold the entry as Finalized with exactly the written size, otherwise
            // the run fails.
            if (!stored || stored->state != FsState::Finalized || stored->size != size) {
                std::fprintf(stderr, "%s: the file was not finalized with its size\n", file.label);
                rc = 1;
                break;
            }
            // MB means 1e6 bytes; the best pass by MB/s keeps its CPU time.
            const double mbps = static_cast<double>(size) / seconds / 1e6;
            if (mbps > best) {
                best = mbps;
                bestCpu = cpu;
            }
            std::printf("%s pass %d: %.0f MB/s (%.2f s, CPU %.2f s)\n", file.label, pass, mbps,
                        seconds, cpu);
        }
        // A failure in any pass skips that file's summary and all remaining files.
        if (rc != 0) break;
        std::printf(
            "%s best: %.0f MB/s, CPU %.2f s (upload threads %lld, queue %lld, max pending "
            "%lld)\n",
            file.label, best, bestCpu, static_cast<long long>(benchEnv("UPLOAD_THREADS", 5)),
            static_cast<long long>(benchEnv("UPLOAD_QUEUE", 5)),
            static_cast<long long>(benchEnv("MAX_PENDING", 10)));
    }
    // Shutdown and removal of the work directory happen on failure as well, before rc is returned.
    manager->stop();
    nss->stop();
    std::filesystem::remove_all(work);
    return rc;
}
