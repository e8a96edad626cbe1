// Sequential write and read of one large S3 object through the S3 cache-mode writer and reader,
// in MB/s, and the aggregate rate of 1, 4 and 16 writers writing at once. Run by
// modes/s3/bench/stream_throughput.sh beside s3-cli's GET and PUT of the same size against the
// same moto_server. Not part of CI.
//
//   modes_s3_stream_bench ENDPOINT BUCKET MiB
// Keys: S3_BENCH_KEY_ID and S3_BENCH_KEY_SECRET; READ_BUFFER sets the reader's piece size.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/handle_ctx.h"
#include "client/blocklet_stream_calls.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_manager.h"
#include "common/generated/dezev_credential_proto.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "modes/qor/cache_write_context.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"
#include "modes/s3/halvex_reader_s3_impl.h"
#include "modes/s3/halvex_writer_s3_impl.h"
#include "modes/s3/lib_s3_main.h"

namespace {

namespace pt = kestrun::protocol::type;
using kestrun::modes::s3::HalvexReaderS3Impl;
using kestrun::modes::s3::HalvexWriterS3Impl;
using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1048576;

// Records the outcome instead of replying to a client. `code` stays -99 until processReply or
// processError runs, so a read that never reports still counts as failed.
class BenchReadCall : public BlockletReaderReadCall {
  public:
    explicit BenchReadCall(std::shared_ptr<LibclientMain> main)
        : BlockletReaderReadCall(std::move(main), S("bench"), StringPtr()) {}
    void processReply(StringPtr) override { code = 0; }
    void processError(int32_t c, StringPtr m) override {
        code = c;
        message = m ? *m : "";
    }
    int32_t code = -99;
    std::string message;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Holds the runtime, the bound S3 root and the 1 MiB piece that all writers share read-only.
struct Bench {
    std::string endpoint;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<LibS3Main> root;
    std::string piece;
    // The reader's piece size (the Java reader's buffer): READ_BUFFER, default 8 MiB.
    int32_t readBuffer = 8388608;

    // The header carries an empty encoded credential. The keys reach the store through the
    // namespace info added in main.
    std::shared_ptr<pt::RequestHeaderProto> header() const {
        auto h = std::make_shared<pt::RequestHeaderProto>();
        h->setUser(S("bench"));
        h->setNsName(S("bench"));
        h->setCredentialsData(std::make_shared<pt::DezevCredentialProto>()->encode());
        h->setQorEndpoint(S(endpoint));
        h->setUseSLD(true);
        return h;
    }

    // Writes `bytes` to `key` in 1 MiB writes and closes; false on any failure.
    bool write(const std::string& key, size_t bytes) {
        HalvexWriterS3Impl writer(root);
        auto context = std::make_shared<CacheWriteContext>(S("vnf://bench/" + key), header());
        context->inode = std::make_shared<InodeInfo>();
        context->inode->fileName = S("vnf://bench/" + key);
        if (writer.init(context, std::make_shared<HandleCtx>()) != 0) return false;
        // Each step writes the whole piece, so `bytes` is rounded up to whole MiB: 2.5 MiB takes 3
        // writes.
        for (size_t done = 0; done < bytes; done += kMiB) {
            auto call = std::make_shared<BlockletWriterWriteCall>(main, S("bench"), nullptr);
            auto request = std::make_shared<SimpleRequest>();
            request->_buffer = piece.data();
            request->_bufferLength = piece.size();
            call->setClientRequest(request);
            writer.write(call);
            if (request->_errorCode != 0) {
                std::fprintf(stderr, "write: %s\n", request->_errorMsg->c_str());
                return false;
            }
        }
        auto close = std::make_shared<BlockletWriterFinalizeCall>(main, S("bench"), nullptr);
        close->setClientRequest(std::make_shared<SimpleRequest>());
        writer.close(close);
        const bool ok = close->getClientRequest()->_errorCode == 0;
        if (!ok) std::fprintf(stderr, "close: %s\n", close->getClientRequest()->_errorMsg->c_str());
        // cleanUp runs whether close succeeded or not.
        writer.cleanUp();
        return ok;
    }

    // Reads `size` bytes in pieces of the context's read buffer size into one reused buffer. The
    // last piece is shorter: 10 MiB with 8 MiB pieces reads 8 MiB and then 2 MiB. It returns false
    // on the first piece whose call does not report code 0.
    bool read(const std::string& key, int64_t size) {
        auto inode = std::make_shared<InodeInfo>();
        inode->fileName = S("vnf://bench/" + key);
        inode->fileId = S("bench-file");
        inode->size = size;
        auto context = std::make_shared<CacheReadContext>(main, S("/" + key), inode, header(),
                                                          false, readBuffer);
        auto reader = std::make_shared<HalvexReaderS3Impl>(root);
        auto handle = std::make_shared<HandleCtx>();
        if (reader->init(context, handle) != 0) return false;
        // The step comes from the context, not from readBuffer, so the piece size the reader
        // actually uses sets the loop.
        const int64_t step = context->readBufferSize;
        std::string out(static_cast<size_t>(step), '\0');
        for (int64_t off = 0; off < size; off += step) {
            auto call = std::make_shared<BenchReadCall>(main);
            call->offset = off;
            call->length = std::min(step, size - off);
            call->destination = out.data();
            reader->read(call);
            if (call->code != 0) {
                std::fprintf(stderr, "read at %lld: %s\n", static_cast<long long>(off),
                             call->message.c_str());
                return false;
            }
        }
        reader->close();
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ENDPOINT BUCKET MiB\n", argv[0]);
        return 2;
    }
    const char* id = std::getenv("S3_BENCH_KEY_ID");
    const char* secret = std::getenv("S3_BENCH_KEY_SECRET");
    if (!id || !secret) {
        std::fprintf(stderr, "S3_BENCH_KEY_ID and S3_BENCH_KEY_SECRET are required\n");
        return 2;
    }
    const std::string bucket = argv[2];
    const size_t mib = std::strtoull(argv[3], nullptr, 10);
    // Sizes are whole MiB: an argument of 100 gives 100 × 1048576 bytes.
    const size_t total = mib * kMiB;
    std::string dir = (std::filesystem::temp_directory_path() / "s3-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place. The resulting directory becomes the runtime's data
    // directory.
    if (!mkdtemp(dir.data())) return 1;

    Bench bench;
    bench.endpoint = argv[1];
    if (const char* given = std::getenv("READ_BUFFER")) {
        bench.readBuffer = static_cast<int32_t>(std::strtol(given, nullptr, 10));
    }
    auto owner = std::make_shared<LibclientMain>(nullptr);
    // `bench.main` shares ownership with `owner` through shared_from_this.
    bench.main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    auto options = bench.main->getLibclientOptions();
    options->setDataDirs(std::make_shared<StringPtrList>(StringPtrList{S(dir)}));
    auto manager = std::make_shared<NamespaceManager>(bench.main);
    bench.main->setNamespaceManager(manager);
    bench.main->setCacheService(std::make_shared<ClientBackendService>(bench.main));
    bench.main->setBufferManager(std::make_shared<MemoryBufferManager>(int64_t{2} << 30, 0.9f));
    auto info = std::make_shared<pt::NamespaceInfoProto>();
    info->setName(S("bench"));
    info->setUri(S("s3://" + bucket));
    info->setAccessKey(S(id));
    info->setAccessSecret(S(secret));
    // The S3 keys and the bucket URI live on the namespace info, not in the request headers.
    manager->addNamespaceInfo(info);
    bench.root = std::make_shared<LibS3Main>();
    bench.root->bind(bench.main);
    bench.piece.assign(kMiB, '\0');
    // Gives the piece bytes that vary along its length instead of a constant fill.
    for (size_t i = 0; i < kMiB; ++i) bench.piece[i] = static_cast<char>(i * 131 + 7);

    auto start = Clock::now();
    if (!bench.write("stream", total)) return 1;
    const double wrote = seconds(Clock::now() - start);
    std::printf("writer: %.1f MB/s (%.2f s for %zu MiB)\n", total / 1e6 / wrote, wrote, mib);

    start = Clock::now();
    if (!bench.read("stream", static_cast<int64_t>(total))) return 1;
    const double read = seconds(Clock::now() - start);
    std::printf("reader (%d-byte pieces): %.1f MB/s (%.2f s for %zu MiB)\n", bench.readBuffer,
                total / 1e6 / read, read, mib);

    for (int writers : {1, 4, 16}) {
        // Splits the total evenly, rounded down to whole MiB, with at least 1 MiB each. For a 10
        // MiB total, 4 writers get 2 MiB each and 16 writers get 1 MiB each. The rate uses writers
        // × each, not the total.
        const size_t each = std::max<size_t>(kMiB, (total / writers) / kMiB * kMiB);
        std::vector<std::thread> threads;
        // A vector of int, unlike vector<bool>, gives each thread its own element to write without
        // sharing bits.
        std::vector<int> ok(writers, 0);
        start = Clock::now();
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                ok[w] =
                    bench.write("agg-" + std::to_string(writers) + "-" + std::to_string(w), each)
                        ? 1
                        : 0;
            });
        }
        // All writers are joined before the clock is read, so the time covers the slowest writer.
        for (auto& t : threads) t.join();
        const double took = seconds(Clock::now() - start);
        int good = 0;
        for (int v : ok) good += v;
        std::printf("aggregate write, %d writers of %zu MiB: %.1f MB/s (%.2f s)%s\n", writers,
                    each / kMiB, writers * each / 1e6 / took, took,
                    good == writers ? "" : " (some failed)");
    }
    // The root goes before the runtime it is bound to.
    bench.root.reset();
    bench.main.reset();
    // The runtime is released through both of its owners before the data directory is removed.
    owner.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
