// One reader reading a file of the local WebHDFS server sequentially through the HDFS-mode blocklet
// reader (read-ahead counts 0 and 4), the same through HdfsReader with its parts announced and
// four of them ahead, and one writer writing the file through the HDFS-mode writer, beside curl's
// single-stream OPEN and CREATE of the same file on the same server in the same run. Prints MB/s
// and each figure as a share of curl's. Not part of CI.
//
//   modes_hdfs_stream_hdfs_stream_bench [MiB]   (default 1024)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/blocklet_stream_calls.h"
#include "client/client_backend_service.h"
#include "client/libclient_main.h"
#include "client/libclient_options.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "client/namespace_manager.h"
#include "common/generated/namespace_info_proto.h"
#include "common/generated/request_header_proto.h"
#include "common/inode_info.h"
#include "modes/hdfs/lib_hdfs_main.h"
#include "modes/hdfs/stream/halvex_reader_hdfs_impl.h"
#include "modes/hdfs/stream/halvex_writer_hdfs_impl.h"
#include "modes/hdfs/stream/hdfs_reader.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"
#include "modes/qor/cache_write_context.h"
#include "testing/webhdfs/webhdfs_server.h"

namespace {

namespace pt = kestrun::protocol::type;
using Clock = std::chrono::steady_clock;
using kestrun::modes::hdfs::HalvexReaderHdfsImpl;
using kestrun::modes::hdfs::HalvexWriterHdfsImpl;
using kestrun::modes::hdfs::HdfsReader;

// Wraps a string in the shared-pointer form that the protos and calls take.
StringPtr text(const std::string& s) { return std::make_shared<std::string>(s); }

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Records how a read call ended. The value -99 means neither reply nor error arrived, and the
// loops treat any nonzero code as failure. So `read` must finish the call before it returns, or
// the run reports -1.
class BenchReadCall : public BlockletReaderReadCall {
  public:
    explicit BenchReadCall(std::shared_ptr<LibclientMain> main)
        : BlockletReaderReadCall(std::move(main), text("bench"), StringPtr()) {}
    void processReply(StringPtr) override { code = 0; }
    void processError(int32_t c, StringPtr) override { code = c; }
    int32_t code = -99;
};

// curl's single-stream transfer; seconds, or a negative number when curl failed.
double curlSeconds(const std::string& command) {
    // The time includes curl's own process start-up. Any nonzero status counts as failure; with
    // `-f`, that includes HTTP errors.
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const double s = seconds(start);
    return rc == 0 ? s : -1;
}

struct Runtime {
    explicit Runtime(const std::string& address) {
        // `main` is the same object as `owner`, taken back through `shared_from_this` and cast to
        // LibclientMain.
        owner = std::make_shared<LibclientMain>(nullptr);
        main = std::static_pointer_cast<LibclientMain>(owner->shared_from_this());
        // The manager, backend service and buffer manager are registered on the runtime before any
        // context is built on it.
        manager = std::make_shared<NamespaceManager>(main);
        main->setNamespaceManager(manager);
        main->setCacheService(std::make_shared<ClientBackendService>(main));
        main->setBufferManager(std::make_shared<MemoryBufferManager>(1LL << 30, 0.9f));
        auto info = std::make_shared<pt::NamespaceInfoProto>();
        // Registered under the name the request header below uses as its namespace.
        info->setName(text("bench"));
        info->setUri(text("hdfs://hdfs@" + address + "/"));
        manager->addNamespaceInfo(info);
        // The root is bound rather than run, so it uses this runtime, installs no exit hook and
        // never becomes the global root.
        root = std::make_shared<LibHdfsMain>();
        root->bind(main);
        header = std::make_shared<pt::RequestHeaderProto>();
        header->setUser(text("bench"));
        header->setNsName(text("bench"));
    }
    // Stops the manager when `rt` leaves scope at the end of main.
    ~Runtime() { manager->stop(); }

    std::shared_ptr<InodeInfo> inode(const std::string& name, int64_t size) const {
        auto i = std::make_shared<InodeInfo>();
        // Every inode shares one fileId, and only the name and size vary.
        i->fileName = text("vnf://bench/" + name);
        i->fileId = text("bench-file");
        i->size = size;
        return i;
    }
    std::shared_ptr<CacheReadContext> context(const std::string& name, int64_t size) const {
        auto c = std::make_shared<CacheReadContext>(main, text("/" + name), inode(name, size),
                                                    header, false);
        // Returns a context only when `init` returns 0. A null result makes the callers return -1.
        return c->init() == 0 ? c : nullptr;
    }

    std::shared_ptr<LibclientMain> owner;
    std::shared_ptr<LibclientMain> main;
    std::shared_ptr<NamespaceManager> manager;
    std::shared_ptr<LibHdfsMain> root;
    std::shared_ptr<pt::RequestHeaderProto> header;
};

// Sequential reads of the whole file through the blocklet reader; seconds, or -1.
double adapterRead(Runtime& rt, const std::string& name, int64_t size, int32_t readahead,
                   std::string& into) {
    // Sets the read-ahead count on the runtime's shared options. The value stays set after return,
    // so the second call's 4 is still in place for later reads.
    rt.main->getLibclientOptions()->set(&LibclientSettings::readHdfsReadaheadBufferCount,
                                        readahead);
    auto context = rt.context(name, size);
    if (!context) return -1;
    HalvexReaderHdfsImpl reader(rt.root);
    auto handle = std::make_shared<HandleCtx>();
    if (reader.init(context, handle) != 0) return -1;
    // Reads go out in pieces of the reader's buffer size, and the last piece is shortened. For
    // example, 10 MiB with 4 MiB pieces gives 4, 4 and 2 MiB.
    const int64_t piece = reader.implementation()->bufferSize;
    // Only the read loop is timed; init and close are not.
    const auto start = Clock::now();
    for (int64_t at = 0; at < size; at += piece) {
        auto call = std::make_shared<BenchReadCall>(rt.main);
        call->offset = at;
        call->length = std::min(piece, size - at);
        // The bytes land at the same offset in `into`, which main sizes to the whole file.
        call->destination = into.data() + at;
        reader.read(call);
        if (call->code != 0) return -1;
    }
    const double s = seconds(start);
    reader.close();
    return s;
}

// The same through HdfsReader with every blocklet announced and four parts of 1 MiB ahead.
double prefetchedRead(Runtime& rt, const std::string& name, int64_t size, std::string& into) {
    auto context = rt.context(name, size);
    if (!context) return -1;
    HdfsReader reader(context);
    // Reads are 1 MiB parts with four parts ahead.
    const int32_t part = 1 << 20;
    if (reader.init(rt.inode(name, size), false, part, 4, nullptr) != 0) return -1;
    auto tasks = std::make_shared<ReadTaskList>();
    // Builds one task per blocklet, covering the whole file. The last task is shortened: if
    // kBlockletSize were 4 MiB, a 10 MiB file would give 4, 4 and 2 MiB.
    for (int64_t b = 0; b * kBlockletSize < size; ++b) {
        auto task = std::make_shared<ReadTask>();
        task->blockletId = context->getBlockletId(static_cast<int32_t>(b));
        task->blockletIndex = static_cast<int32_t>(b);
        task->startOffset = 0;
        task->length = std::min<int64_t>(kBlockletSize, size - b * kBlockletSize);
        tasks->push_back(task);
    }
    const auto start = Clock::now();
    // The tasks are announced after the clock starts, so announcing them is timed too.
    reader.putTaskGroup(tasks);
    for (int64_t at = 0; at < size; at += part) {
        const int64_t n = std::min<int64_t>(part, size - at);
        // Each part is addressed by blocklet index and offset within that blocklet. If
        // kBlockletSize were 4 MiB, at = 5 MiB would give index 1 and offset 1 MiB.
        auto status = reader.read(static_cast<int32_t>(at / kBlockletSize),
                                  static_cast<uint64_t>(at % kBlockletSize),
                                  static_cast<uint64_t>(n), into.data() + at);
        if (status->code != 0) return -1;
    }
    const double s = seconds(start);
    reader.close();
    return s;
}

// The file written through the writer adapter in 1 MiB pieces; seconds, or -1.
double writerWrite(Runtime& rt, const std::string& name, const std::string& data) {
    auto context = std::make_shared<CacheWriteContext>(text("vnf://bench/" + name), rt.header);
    // Size 0, since the file is created empty and grows as pieces arrive.
    context->inode = rt.inode(name, 0);
    HalvexWriterHdfsImpl writer(rt.root);
    if (writer.init(context, std::make_shared<HandleCtx>()) != 0) return -1;
    const size_t piece = 1 << 20;
    const auto start = Clock::now();
    for (size_t at = 0; at < data.size(); at += piece) {
        auto call = std::make_shared<BlockletWriterWriteCall>(rt.main, text("bench"), nullptr);
        auto request = std::make_shared<SimpleRequest>();
        // The request points into `data` without copying it, so `data` must outlive the loop.
        request->_buffer = const_cast<char*>(data.data() + at);
        request->_bufferLength = std::min(piece, data.size() - at);
        call->setClientRequest(request);
        writer.write(call);
        // Failure is read from the request after `write` returns, so only errors set by then are
        // seen.
        if (request->_errorCode != 0) return -1;
    }
    auto close = std::make_shared<BlockletWriterFinalizeCall>(rt.main, text("bench"), nullptr);
    close->setClientRequest(std::make_shared<SimpleRequest>());
    // The timing includes finalizing the file; `cleanUp` is not timed.
    writer.close(close);
    const double s = seconds(start);
    writer.cleanUp();
    // A run whose pieces all succeeded still reports -1 if finalizing set an error.
    return close->getClientRequest()->_errorCode == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument yields 0 MiB. `mib << 20` turns 1024 into 1073741824 bytes.
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int64_t size = mib << 20;
    hdfs_test::WebHdfsServer cluster;
    const std::string local = cluster.root() + ".src";
    std::string data(static_cast<size_t>(size), '\0');
    // Sets the first byte of each 4 KiB page to its page index, truncated to char, and leaves the
    // rest zero. For example, data[8192] = 2. A page read from the wrong place then fails the byte
    // comparison.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
    // A local copy for curl's upload; it is removed once the writes are done.
    std::ofstream(local, std::ios::binary).write(data.data(), size);
    cluster.writeFile("read", data);
    const std::string base = "http://" + cluster.address() + "/webhdfs/v1/";

    Runtime rt(cluster.address());
    std::string into(static_cast<size_t>(size), '\0');
    const double curlRead =
        curlSeconds("curl -sf -L -o /dev/null '" + base + "read?op=OPEN&user.name=hdfs'");
    const double read0 = adapterRead(rt, "read", size, 0, into);
    // `into` is reused by every read, so each check must follow the read it covers.
    const bool read0Ok = into == data;
    const double read4 = adapterRead(rt, "read", size, 4, into);
    const double ahead = prefetchedRead(rt, "read", size, into);
    const bool aheadOk = into == data;
    // CREATE takes two requests. The first PUT's Location header is pulled out with tr and sed,
    // then the local file is uploaded there, and both requests are timed together.
    const double curlWrite = curlSeconds(
        "loc=$(curl -sf -i -X PUT '" + base +
        "curl-written?op=CREATE&user.name=hdfs&overwrite=true' | tr -d '\\r' | sed -n "
        "'s/^[Ll]ocation: //p') && curl -sf -X PUT -T '" + local + "' \"$loc\" -o /dev/null");
    const double write = writerWrite(rt, "written", data);
    // The written bytes are checked as the server stores them.
    const bool writeOk = cluster.readFile("written") == data;
    std::filesystem::remove(local);

    // Converts MiB to MB (1 MiB = 1.048576 MB). For example, 1024 MiB in 2 s gives 1073.74 / 2 ≈
    // 536.9 MB/s. A failed run prints 0.
    auto rate = [&](double s) { return s > 0 ? static_cast<double>(mib) * 1.048576 / s : 0.0; };
    // Above 100 means faster than curl. For example, curl at 2 s and the adapter at 4 s gives 50%.
    auto share = [&](double s, double reference) {
        return s > 0 && reference > 0 ? 100.0 * reference / s : 0.0;
    };
    std::printf("file %lld MiB on the local WebHDFS server\n", static_cast<long long>(mib));
    std::printf("curl OPEN                        %8.1f MB/s\n", rate(curlRead));
    std::printf("adapter read, read-ahead 0       %8.1f MB/s  %5.1f%% of curl%s\n", rate(read0),
                share(read0, curlRead), read0Ok ? "" : "  (BYTES DIFFER)");
    std::printf("adapter read, read-ahead 4       %8.1f MB/s  %5.1f%% of curl\n", rate(read4),
                share(read4, curlRead));
    std::printf("HdfsReader, 4 parts ahead        %8.1f MB/s  %5.1f%% of curl%s\n", rate(ahead),
                share(ahead, curlRead), aheadOk ? "" : "  (BYTES DIFFER)");
    std::printf("curl CREATE                      %8.1f MB/s\n", rate(curlWrite));
    std::printf("writer adapter (HdfsWriter)      %8.1f MB/s  %5.1f%% of curl%s\n", rate(write),
                share(write, curlWrite), writeOk ? "" : "  (BYTES DIFFER)");
    // The exit status is 0 only when all four timed runs succeeded and all three byte checks
    // passed; curl's results do not affect it.
    return read0 > 0 && read4 > 0 && ahead > 0 && write > 0 && read0Ok && aheadOk && writeOk
               ? 0
               : 1;
}
