// The HDFS-mode blocklet reader against the local WebHDFS server: sequential pieces and random
// ranges compared with the file, and the piece checks.

#include <gtest/gtest.h>

#include <random>

#include "client/blocklet_stream_calls.h"
#include "client/libclient_read_context.h"
#include "client/memory_buffer_manager.h"
#include "common/error_msg.h"
#include "modes/hdfs/call/tests/hdfs_call_rig.h"
#include "modes/hdfs/stream/halvex_reader_hdfs_impl.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"
#include "modes/qor/tests/qor_read_fixture.h"

namespace kestrun::testing {
namespace {

using kestrun::modes::hdfs::HalvexReaderHdfsImpl;

// Records how the reader ended the call. code stays -99 and done stays false until processReply or
// processError runs, so run's check on done catches a read that returned without ending its call.
class AdapterCall : public BlockletReaderReadCall {
  public:
    explicit AdapterCall(std::shared_ptr<LibclientMain> main)
        : BlockletReaderReadCall(std::move(main), S("ns1"), StringPtr()) {}
    void processReply(StringPtr) override {
        code = 0;
        done = true;
    }
    void processError(int32_t c, StringPtr m) override {
        code = c;
        message = m ? *m : "";
        done = true;
    }
    bool done = false;
    int32_t code = -99;
    std::string message;
};

struct OpenHdfsFile {
    OpenHdfsFile(HdfsRig& h, const std::string& name, int64_t size) : h(h) {
        auto inode = std::make_shared<InodeInfo>();
        inode->fileName = S("vnf://ns1/" + name);
        inode->fileId = S("f1");
        inode->size = size;
        context = std::make_shared<CacheReadContext>(h.rig.main, S("/" + name), inode,
                                                     h.rig.header(), false);
        EXPECT_EQ(context->init(), 0);
        reader = std::make_shared<HalvexReaderHdfsImpl>(h.root);
        handle = std::make_shared<HandleCtx>();
        rc = reader->init(context, handle);
    }
    ~OpenHdfsFile() { reader->close(); }

    std::shared_ptr<AdapterCall> run(bool random, int64_t offset, int64_t length, char* buffer) {
        auto c = std::make_shared<AdapterCall>(h.rig.main);
        c->offset = offset;
        c->length = length;
        c->destination = buffer;
        if (random) {
            reader->randomRead(c);
        } else {
            reader->read(c);
        }
        EXPECT_TRUE(c->done);
        return c;
    }

    HdfsRig& h;
    std::shared_ptr<CacheReadContext> context;
    std::shared_ptr<HalvexReaderHdfsImpl> reader;
    HandleCtxPtr handle;
    int rc = -1;
};

TEST(HdfsModeReaderAdapterTest, SequentialAndRandomReadsMatchTheFile) {
    HdfsRig h;
    // 256 MiB of buffer capacity with a 0.9 watermark gives the reader room for its read-buffer
    // grant.
    h.rig.main->setBufferManager(std::make_shared<MemoryBufferManager>(256LL << 20, 0.9f));
    // The sizes are empty, one byte, exactly 1 MiB, and 20 MiB plus 1234 bytes, which ends in a
    // partial piece.
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{1} << 20, (int64_t{20} << 20) + 1234}) {
        SCOPED_TRACE(size);
        // The seed differs per size, so each file's bytes differ from the others'.
        const std::string body =
            patternBytes(static_cast<size_t>(size), 17 + static_cast<uint64_t>(size));
        const std::string name = "f" + std::to_string(size);
        h.cluster.writeFile(name, body);
        OpenHdfsFile f(h, name, size);
        ASSERT_EQ(f.rc, 0) << (f.handle->message ? *f.handle->message : "");
        // Sequential reads must use the granted buffer size as their piece. With 1 MiB pieces, the
        // last read of the largest file is 1234 bytes.
        const int64_t piece = f.reader->implementation()->bufferSize;
        ASSERT_GT(piece, 0);
        std::string out(static_cast<size_t>(size), '\0');
        for (int64_t off = 0; off < size; off += piece) {
            auto c = f.run(false, off, std::min(piece, size - off), out.data() + off);
            ASSERT_EQ(c->code, 0) << off << ": " << c->message;
        }
        EXPECT_EQ(digestOf(out), digestOf(body));
        // Sizes 0 and 1 skip the checks below: for them a missized read would ask for zero bytes
        // and offset 1 would be at or past the end.
        if (size < 2) continue;

        // Piece checks: an offset off the piece grid, a length other than the piece.
        std::string scratch(static_cast<size_t>(piece), '\0');
        auto misaligned = f.run(false, 1, std::min(piece, size - 1), scratch.data());
        EXPECT_EQ(misaligned->code, ErrorCode::kInvalidArguments);
        // A length one short of a full piece (or of the whole file, when the file is smaller than
        // a piece) must be refused.
        auto missized = f.run(false, 0, std::min(piece, size) - 1, scratch.data());
        EXPECT_EQ(missized->code, ErrorCode::kInvalidArguments);

        // Random ranges: across the first blocklet boundary, to the end, one past.
        std::vector<std::pair<int64_t, int64_t>> ranges = {{size - 1, 1}, {0, size}};
        // Only the 20 MiB file reaches past 8 MiB, so only it gets the range of 100 bytes on each
        // side.
        if (size > (int64_t{8} << 20)) ranges.push_back({(int64_t{8} << 20) - 100, 200});
        // The fixed seed keeps the six ranges the same on every run. Each length is 1 byte to 3
        // MiB, capped at the end of the file.
        std::mt19937_64 random(3);
        for (int i = 0; i < 6; ++i) {
            const int64_t off = static_cast<int64_t>(random() % static_cast<uint64_t>(size));
            ranges.push_back({off, std::min<int64_t>(1 + random() % (3 << 20), size - off)});
        }
        for (const auto& [off, len] : ranges) {
            std::string got(static_cast<size_t>(len), '\0');
            auto c = f.run(true, off, len, got.data());
            ASSERT_EQ(c->code, 0) << off << "~" << len << ": " << c->message;
            EXPECT_EQ(digestOf(got), digestOf(body.substr(off, len))) << off << "~" << len;
        }
        std::string two(2, '\0');
        // A range that starts at the last byte and asks for two runs one past the end, so it must
        // fail with some non-zero code.
        EXPECT_NE(f.run(true, size - 1, 2, two.data())->code, 0);
    }
}

}  // namespace
}  // namespace kestrun::testing
