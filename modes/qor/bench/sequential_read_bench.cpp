// One reader reading one object sequentially through the object-store blocklet reader, in pieces
// of the read buffer size, from a running Qor store; prints MB/s. Driven by read_throughput.sh,
// which also measures curl's single-stream GET of the same object.
//
//   modes_qor_sequential_read_bench ENDPOINT BUCKET KEY SIZE
// Credentials come from QOR_BENCH_KEY_ID and QOR_BENCH_KEY_SECRET. Settings from the environment:
// READ_BUFFER (bytes, default 1048576), READAHEAD_SIZE (1048576), READAHEAD_COUNT (4),
// DOWNLOAD_THREADS (5), DOWNLOAD_QUEUE (5), PASSES (3).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "backend/qor_op_context.h"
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
#include "modes/qor/halvex_reader_qor_impl.h"
#include "modes/qor/lib_qor_main.h"

namespace {

using namespace kestrun::protocol::type;

// An unset or empty variable gives the fallback. Otherwise strtoll parses base 10 with no error
// check: "abc" gives 0 and "12x" gives 12.
int64_t env(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// Records how one piece's read call ended, so the loop can test it right after read returns.
class ReadCall : public BlockletReaderReadCall {
  public:
    explicit ReadCall(std::shared_ptr<LibclientMain> main)
        : BlockletReaderReadCall(std::move(main), S("bench"), StringPtr()) {}
    // The reply payload is discarded, because only the outcome matters here.
    void processReply(StringPtr) override { code = 0; }
    void processError(int32_t c, StringPtr m) override {
        code = c;
        message = m ? *m : "";
    }
    // Starts at -99, so a call that was neither replied to nor failed still counts as a failure.
    int32_t code = -99;
    std::string message;
};

}  // namespace

int main(int argc, char** argv) {
    // Usage errors exit with 2; failed init or reads exit with 1.
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ENDPOINT BUCKET KEY SIZE\n", argv[0]);
        return 2;
    }
    const std::string endpoint = argv[1], bucket = argv[2], key = argv[3];
    // Becomes the inode size and bounds the read loop, so it should equal the object's length.
    const int64_t size = std::strtoll(argv[4], nullptr, 10);
    const char* id = std::getenv("QOR_BENCH_KEY_ID");
    const char* secret = std::getenv("QOR_BENCH_KEY_SECRET");
    if (!id || !secret) {
        std::fprintf(stderr, "QOR_BENCH_KEY_ID and QOR_BENCH_KEY_SECRET are required\n");
        return 2;
    }

    auto owner = std::make_shared<LibclientMain>(nullptr);
    // main is owner itself, reached through shared_from_this and cast back to LibclientMain.
    auto main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
    auto options = main->getLibclientOptions();
    // The environment settings go onto the runtime's options before the manager, backend service
    // and root are attached.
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
    // 2048 << 20 is 2147483648 bytes (2 GiB).
    main->setBufferManager(std::make_shared<MemoryBufferManager>(2048LL << 20, 0.9f));
    // Registers the namespace "bench" with the bucket URI and the key pair; each pass's header
    // selects it by the same name.
    auto info = std::make_shared<NamespaceInfoProto>();
    info->setName(S("bench"));
    info->setUri(S("qor://" + bucket));
    info->setAccessKey(S(id));
    info->setAccessSecret(S(secret));
    manager->addNamespaceInfo(info);
    auto root = std::make_shared<LibQorMain>();
    // The object-store root is bound to this hand-built runtime and is never run.
    root->bind(main);

    const int32_t bufferSize = static_cast<int32_t>(env("READ_BUFFER", 1048576));
    // One piece-sized buffer is reused as the destination of every read, so each piece overwrites
    // the last.
    std::string out(static_cast<size_t>(bufferSize), '\0');
    const int passes = static_cast<int>(env("PASSES", 3));
    double best = 0;
    // Each pass builds a fresh header, inode, context and reader, so no reader state carries
    // between passes; only the best rate is kept.
    for (int pass = 1; pass <= passes; ++pass) {
        auto header = std::make_shared<RequestHeaderProto>();
        header->setUser(S("bench"));
        header->setNsName(S("bench"));
        // The header's credential is a default-built proto; the key id and secret appear only in
        // the namespace info.
        header->setCredentialsData(std::make_shared<DezevCredentialProto>()->encode());
        header->setQorEndpoint(S(endpoint));
        header->setUseSLD(true);
        auto inode = std::make_shared<InodeInfo>();
        inode->fileName = S("vnf://bench/" + key);
        inode->fileId = S("bench-file");
        inode->size = size;
        auto context = std::make_shared<CacheReadContext>(main, S("/" + key), inode, header, false,
                                                          bufferSize);
        auto reader = std::make_shared<HalvexReaderQorImpl>(root);
        auto handle = std::make_shared<HandleCtx>();
        if (reader->init(context, handle) != 0) {
            std::fprintf(stderr, "init failed: %s\n",
                         handle->message ? handle->message->c_str() : "");
            return 1;
        }
        // The piece size comes from the context's readBufferSize rather than from READ_BUFFER
        // directly.
        const int64_t piece = context->readBufferSize;
        const auto start = std::chrono::steady_clock::now();
        // With size 2500000 and piece 1048576, reads start at 0, 1048576 and 2097152, with lengths
        // 1048576, 1048576 and 402848.
        for (int64_t off = 0; off < size; off += piece) {
            auto call = std::make_shared<ReadCall>(main);
            call->offset = off;
            call->length = std::min(piece, size - off);
            call->destination = out.data();
            // The code is checked as soon as read returns, so the loop relies on read having
            // completed the call by then.
            reader->read(call);
            if (call->code != 0) {
                std::fprintf(stderr, "read at %lld failed: %d %s\n", static_cast<long long>(off),
                             call->code, call->message.c_str());
                return 1;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Timing stops before close, so closing the reader is not counted.
        reader->close();
        // Decimal megabytes: 1073741824 bytes in 2 s gives about 537 MB/s.
        const double mbps = static_cast<double>(size) / seconds / 1e6;
        best = std::max(best, mbps);
        std::printf("reader pass %d: %.0f MB/s (%.2f s)\n", pass, mbps, seconds);
    }
    // The read-ahead and thread values are read from the environment again for this line.
    std::printf(
        "reader best: %.0f MB/s (buffer %d, read-ahead size %lld, count %lld, download "
        "threads %lld)\n",
        best, bufferSize, static_cast<long long>(env("READAHEAD_SIZE", 1048576)),
        static_cast<long long>(env("READAHEAD_COUNT", 4)),
        static_cast<long long>(env("DOWNLOAD_THREADS", 5)));
    manager->stop();
    return 0;
}
