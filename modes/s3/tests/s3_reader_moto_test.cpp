// The S3 cache-mode blocklet reader end to end against moto_server: sequential and random reads
// compared by digest, alignment and length errors, plain reads that start no read-ahead, and the
// parallel random read of the S3 reader joined in range order.

#include <random>

#include "client/blocklet_stream_calls.h"
#include "common/error_msg.h"
#include "common/generated/filelet_status_proto.h"
#include "common/generated/nss_cache_filelet_open_request_proto.h"
#include "common/inode_info.h"
#include "modes/qor/call/cache/cache_call_common.h"
#include "modes/s3/call/s3_calls.h"
#include "modes/qor/halvex_reader_qor_impl_detail.h"
#include "modes/s3/cache_s3_reader.h"
#include "modes/s3/halvex_reader_s3_impl.h"
#include "modes/s3/tests/s3_stream_rig.h"

namespace kestrun::s3_stream_test {
namespace {

using kestrun::modes::s3::CacheS3Reader;
using kestrun::modes::s3::HalvexReaderS3Impl;
using kestrun::testing::digestOf;
using kestrun::testing::patternBytes;

constexpr int64_t kSmall = 2621440;           // 2.5 MiB
// At 20 MiB plus 3 bytes, the size is not a multiple of 1 MiB, so the last plain-read piece starts
// at 20 MiB and holds only 3 bytes.
constexpr int64_t kLarge = (20LL << 20) + 3;  // 20 MiB and a bit

// Records the outcome of one read rather than passing it on. `answers` counts how often the reader
// replied, and `code` starts at -99 so that a call never answered cannot pass for success (0).
class S3ReadCall : public BlockletReaderReadCall {
  public:
    explicit S3ReadCall(std::shared_ptr<LibclientMain> main)
        : BlockletReaderReadCall(std::move(main), S("ns1"), StringPtr()) {}
    // The payload is ignored, because the reader writes the bytes straight into `destination`.
    void processReply(StringPtr) override {
        code = 0;
        ++answers;
    }
    void processError(int32_t c, StringPtr m) override {
        code = c;
        // A null message becomes an empty string, so that tests can compare messages directly.
        message = m ? *m : "";
        ++answers;
    }
    int answers = 0;
    int32_t code = -99;
    std::string message;
};

// Opens a reader over the rig's root for one object. The result of `init` is kept in `rc` instead
// of being asserted, so each test checks it and can print the handle's message.
struct OpenS3Reader {
    OpenS3Reader(S3StreamRig& rig, const std::string& key, int64_t size) : rig(rig) {
        reader = std::make_shared<HalvexReaderS3Impl>(rig.root);
        context = rig.readContext(key, size);
        handle = std::make_shared<HandleCtx>();
        rc = reader->init(context, handle);
    }
    ~OpenS3Reader() { reader->close(); }

    // `random` chooses between `randomRead` and plain `read`. The expectation right after the call
    // requires both entry points to answer exactly once before they return.
    std::shared_ptr<S3ReadCall> run(int64_t offset, int64_t length, char* buffer, bool random) {
        auto c = std::make_shared<S3ReadCall>(rig.calls.main);
        c->offset = offset;
        c->length = length;
        c->destination = buffer;
        random ? reader->randomRead(c) : reader->read(c);
        EXPECT_EQ(c->answers, 1);
        return c;
    }
    // Walks the object in pieces of the implementation's `bufferSize`, each landing at its own
    // offset in `out`; the last piece is `size - off` long. It stops at the first failure, so the
    // rest stays zero and the digest comparison fails as well.
    std::string readAll(int64_t size) {
        std::string out(static_cast<size_t>(size), '\0');
        const int64_t piece = reader->implementation()->bufferSize;
        for (int64_t off = 0; off < size; off += piece) {
            auto c = run(off, std::min(piece, size - off), out.data() + off, false);
            if (c->code != 0) {
                ADD_FAILURE() << "read at " << off << ": " << c->code << " " << c->message;
                break;
            }
        }
        return out;
    }

    S3StreamRig& rig;
    std::shared_ptr<HalvexReaderS3Impl> reader;
    std::shared_ptr<CacheReadContext> context;
    HandleCtxPtr handle;
    int rc = -1;
};

class S3ReaderMotoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!moto().ready()) GTEST_SKIP() << "moto_server is not available";
    }
};

TEST_F(S3ReaderMotoTest, SequentialAndRandomReadsMatchTheObject) {
    S3StreamRig rig;
    for (int64_t size : {kSmall, kLarge}) {
        SCOPED_TRACE(size);
        // The pattern is seeded with the size, so the two objects differ.
        const std::string body = patternBytes(static_cast<size_t>(size), size);
        const std::string key = "obj-" + std::to_string(size);
        rig.put(key, body);
        OpenS3Reader r(rig, key, size);
        ASSERT_EQ(r.rc, 0) << (r.handle->message ? *r.handle->message : "");
        EXPECT_EQ(digestOf(r.readAll(size)), digestOf(body));
        // Plain reads of a file whose blocklets are not cached start no read-ahead.
        EXPECT_EQ(r.reader->implementation()->qorReader->submittedCount(), 0u);

        // The fixed seed makes the random offsets and lengths repeat from run to run.
        std::mt19937_64 random(7);
        for (int i = 0; i < 10; ++i) {
            const int64_t off = static_cast<int64_t>(random() % static_cast<uint64_t>(size));
            // Lengths run from 1 byte to 3 MiB and are clipped at the end of the object. For
            // example, `off = size - 10` allows at most 10 bytes.
            const int64_t len = std::min<int64_t>(1 + random() % (3 << 20), size - off);
            std::string out(static_cast<size_t>(len), '\0');
            auto c = r.run(off, len, out.data(), true);
            ASSERT_EQ(c->code, 0) << c->message;
            EXPECT_EQ(digestOf(out), digestOf(body.substr(off, len))) << off << "~" << len;
        }
        // A 2-byte read that starts at the last byte reaches one byte past the end, and it must be
        // refused.
        std::string two(2, '\0');
        auto past = r.run(size - 1, 2, two.data(), true);
        EXPECT_EQ(past->code, ErrorCode::kInvalidArguments);
        EXPECT_EQ(past->message, "Request length exceeds file length");
    }
}

// The reader of a file opened through the S3 open call over the root, as the binding and the
// mount open it, reads from the file status and the request header alone: the open call is
// released before the reader is made, and every read still matches the object.
TEST_F(S3ReaderMotoTest, ReadsAfterTheOpenCallIsReleased) {
    S3StreamRig rig({.withService = true});
    // The permission check is always answered with an empty reply, so the open gets through the
    // fake namespace service.
    rig.calls.nss->always(kNssCacheCheckPermission, kestrun::testing::FakeOutcome::reply(""));
    const std::string body = patternBytes(static_cast<size_t>(kLarge), 31);
    rig.put("opened", body);

    auto message = std::make_shared<pt::NssCacheFileletOpenRequestProto>();
    message->setPath(S("vnf://ns1/opened"));
    auto request = CallRig::request(message, rig.calls.header());
    std::shared_ptr<InodeInfo> inode;
    {
        auto open = std::make_shared<kestrun::modes::s3::clS3OpenObjectCall>(rig.root, request);
        open->execute();
        // `wait_for` yields false once the call has finished and true if 30 passes first.
        ASSERT_FALSE(open->_waiter.wait_for(30)) << "the open did not finish";
        ASSERT_EQ(request->_errorCode, 0) << (request->_errorMsg ? *request->_errorMsg : "");
        auto status = pt::FileletStatusProto::fromData(request->_data);
        ASSERT_TRUE(status);
        // The file status in the reply data is all that outlives this block. The open call is
        // destroyed at the closing brace.
        inode = InodeInfo::convertFrom(status);
    }
    ASSERT_TRUE(inode);
    ASSERT_EQ(inode->size, kLarge);

    auto context = std::make_shared<CacheReadContext>(rig.calls.main, inode->fileName, inode,
                                                      request->_requestHeader, false);
    auto reader = std::make_shared<HalvexReaderS3Impl>(rig.root);
    auto handle = std::make_shared<HandleCtx>();
    ASSERT_EQ(reader->init(context, handle), 0)
        << (handle->message ? *handle->message : std::string());
    // With 3 MiB random reads, the 20 MiB + 3 object takes 7 reads, the last of them 2 MiB + 3
    // bytes. Unlike plain reads, random reads take any length.
    const int64_t block = 3 << 20;
    std::string out(static_cast<size_t>(kLarge), '\0');
    for (int64_t off = 0; off < kLarge; off += block) {
        const int64_t len = std::min(block, kLarge - off);
        auto c = std::make_shared<S3ReadCall>(rig.calls.main);
        c->offset = off;
        c->length = len;
        c->destination = out.data() + off;
        reader->randomRead(c);
        ASSERT_EQ(c->answers, 1);
        ASSERT_EQ(c->code, 0) << off << ": " << c->message;
    }
    EXPECT_EQ(digestOf(out), digestOf(body));
    reader->close();
}

TEST_F(S3ReaderMotoTest, MisalignedOrMissizedPiecesAreRefused) {
    S3StreamRig rig;
    const std::string body = patternBytes(static_cast<size_t>(kLarge), 11);
    rig.put("obj", body);
    OpenS3Reader r(rig, "obj", kLarge);
    ASSERT_EQ(r.rc, 0);
    // The buffer is 2 MiB, room for the longest case.
    std::string out(2 << 20, '\0');
    struct Case {
        int64_t offset, length;
        int32_t code;
        const char* message;
    };
    // 20 MiB + 3 minus its remainder modulo 1 MiB gives 20 MiB, leaving 3 bytes for the last
    // piece.
    const int64_t lastPiece = kLarge - (kLarge % (1 << 20));
    // Going by the expected messages, plain reads must start on the 1 MiB grid, where 4096 past
    // `kBlockletSize` is refused, and must be exactly 1 MiB long, with 4096 and 2 MiB both
    // refused. Only at the last piece is the remaining length (3) accepted, and 4 is not.
    const Case cases[] = {
        {kBlockletSize + 4096, 1 << 20, 23000, "Input offset is not modulo of buffer size 1048576"},
        {0, 4096, 23000, "Input length does not equal to buffer size 1048576"},
        {0, 2 << 20, 23000, "Input length does not equal to buffer size 1048576"},
        // The last piece is as long as the file has left.
        {lastPiece, 4, 23000, "Input length does not equal to buffer size 1048576"},
        {lastPiece, 3, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "~" + std::to_string(c.length));
        auto call = r.run(c.offset, c.length, out.data(), false);
        EXPECT_EQ(call->code, c.code);
        EXPECT_EQ(call->message, c.message);
    }
    // Only the last, successful case is expected to succeed, and it reads the object's final 3
    // bytes into the start of `out`.
    EXPECT_EQ(out.substr(0, 3), body.substr(static_cast<size_t>(lastPiece)));
}

// Drives `CacheS3Reader::parallelRandomRead` directly, with the range cut into pieces of
// `hdfsParallelBlockSize`.
TEST(S3RandomReadMotoTest, PiecesAreJoinedInRangeOrder) {
    if (!moto().ready()) GTEST_SKIP() << "moto_server is not available";
    // A configured piece size of 0 is refused at init: the 512 KiB default cuts the range.
    for (int64_t pieceSize : {524288, 0}) {
        SCOPED_TRACE(pieceSize);
        S3StreamRig rig({.parallelBlockSize = pieceSize});
        const std::string body = patternBytes(static_cast<size_t>(kSmall), 21);
        rig.put("obj", body);
        auto reader = std::make_shared<CacheS3Reader>(rig.readContext("obj", kSmall));
        ASSERT_EQ(reader->init(nullptr, false, 1 << 20, 0, nullptr), 0);
        struct Case {
            uint64_t offset, length;
        };
        // The first range spans 524188..1048676, so 512 KiB pieces split it into 100 + 524288 +
        // 100 bytes. The second lies inside one piece, the third is the whole object (5 pieces),
        // and the last has zero length.
        const Case cases[] = {{524288 - 100, 524288 + 200}, {1000, 2000}, {0, 2621440}, {7, 0}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.offset) + "~" + std::to_string(c.length));
            // Pre-filling with 'x' makes any byte the read failed to write show up in the digest.
            std::string out(c.length, 'x');
            auto result = reader->parallelRandomRead(0, c.offset, c.length, out.data());
            ASSERT_EQ(result->code, 0);
            EXPECT_EQ(digestOf(out), digestOf(body.substr(c.offset, c.length)));
        }
        reader->close();
    }
}

}  // namespace
}  // namespace kestrun::s3_stream_test
